// The DBX message reader and the parameter row codec on arbitrary bytes. The first byte picks
// how the stream is cut into reads; every complete message's blocks are then read as rows of a
// few parameter lists, later blocks serving as continuation pieces of cut fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/row_codec.h"

namespace {

using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Param;
namespace tcp = datasnap::tcp;

Param P(DbxType type, Direction dir = Direction::kIn, int sub = 0) {
  return Param{"p", type, sub, dir};
}

/// Parameter shapes of the real server's methods, and one of every integer width.
const std::vector<std::vector<Param>>& Shapes() {
  static const std::vector<std::vector<Param>> shapes = {
      {P(DbxType::kWideString)},
      {P(DbxType::kVariant)},
      {P(DbxType::kBinaryBlob, Direction::kIn, 40), P(DbxType::kInt64)},
      {P(DbxType::kWideString), P(DbxType::kInt32, Direction::kOut),
       P(DbxType::kVariant, Direction::kReturn)},
      {P(DbxType::kVariant), P(DbxType::kVariant, Direction::kInOut), P(DbxType::kBoolean)},
      {P(DbxType::kInt8), P(DbxType::kUInt8), P(DbxType::kInt16), P(DbxType::kUInt16),
       P(DbxType::kUInt32), P(DbxType::kUInt64), P(DbxType::kAnsiString), P(DbxType::kBlob)},
      {P(DbxType::kDouble)},
  };
  return shapes;
}

// Tries each block as the start of a row under each shape, so a block can serve both as a row's
// start and as a continuation piece. With three blocks, a row begun in block 0 may use up 1 and 2,
// and block 1 is still tried as a row afterwards.
void ReadRows(tcp::Message& message) {
  for (const auto& params : Shapes()) {
    for (size_t b = 0; b < message.blocks.size(); ++b) {
      std::vector<tcp::RowField> fields;
      try {
        fields = tcp::SplitRow(message.blocks[b].bytes, params);
      } catch (const tcp::RowError&) {
        continue;
      }
      // The loops below index `params` by field number, so a split must give exactly one field per
      // parameter.
      if (fields.size() != params.size()) std::abort();
      // Shared by all fields of the row: a second cut field goes on from the block after the last
      // piece the first one took.
      size_t next = b + 1;
      bool usable = true;
      for (size_t i = 0; i < fields.size() && usable; ++i) {
        while (!fields[i].complete() && usable) {
          if (next >= message.blocks.size()) {
            usable = false;
            break;
          }
          const tcp::Block& piece = message.blocks[next++];
          switch (tcp::AddPiece(fields[i], params[i], piece.bytes, piece.last)) {
            case tcp::PieceResult::kMore:
              break;
            case tcp::PieceResult::kComplete:
              if (!fields[i].complete()) std::abort();
              break;
            case tcp::PieceResult::kInvalid:
              usable = false;
              break;
          }
        }
      }
      // A row that ran out of blocks or got an invalid piece is dropped whole; decoding sees
      // complete fields only.
      if (!usable) continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        // Caught per field, so one refused value does not keep the fields after it from being
        // decoded.
        try {
          tcp::DecodeField(params[i], std::move(fields[i]));
        } catch (const tcp::RowError&) {
        }
      }
    }
  }
}

// Looks up the block of every "data" member down to the depth limit, whatever the type of its
// value; the limit bounds the recursion on deeply nested input.
void VisitData(tcp::Message& message, const boost::json::value& v, int depth) {
  if (depth > 64) return;
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o) {
      if (key == "data") message.BlockOf(value);
      VisitData(message, value, depth + 1);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) VisitData(message, item, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A first byte of 3 followed by seven bytes gives reads of 3, 3 and 1; a first byte of 0 gives a
  // single read.
  size_t chunk = data[0] == 0 ? size : data[0];
  const char* p = reinterpret_cast<const char*>(data + 1);
  const char* end = reinterpret_cast<const char*>(data + size);
  // Lives across the reads while `message` is new for each Parse, so a message cut between reads
  // depends on what the reader keeps.
  tcp::MessageReader reader(1 << 20);
  while (p != end) {
    const char* read_end = p + std::min<size_t>(chunk, static_cast<size_t>(end - p));
    while (p != read_end) {
      tcp::Message message;
      const char* before = p;
      auto r = reader.Parse(p, read_end, message);
      if (p < before || p > read_end) std::abort();
      if (r == tcp::MessageReader::Result::kBad) return 0;
      if (r == tcp::MessageReader::Result::kIndeterminate) {
        // Asking for more input is allowed only once the whole read has been consumed.
        if (p != read_end) std::abort();
        break;
      }
      if (!message.json.is_object()) std::abort();
      VisitData(message, message.json, 0);
      ReadRows(message);
    }
  }
  return 0;
}
