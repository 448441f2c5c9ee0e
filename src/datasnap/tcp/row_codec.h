#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/method_table.h"
#include "datasnap/tcp/variant_stream.h"
#include "datasnap/value.h"
#include "rtl/ole_variant.h"

namespace datasnap::tcp {

/// A row or variant that does not decode, or a value that does not fit its parameter.
class RowError : public DbxError {
 public:
  RowError();
};

// --- Request rows ------------------------------------------------------------------------------

/// One field of a request row as its first block brought it; a large value may still lack its
/// later pieces.
struct RowField {
  /// The field's first byte.
  uint8_t header = 0;
  /// The field's bytes after its header and length prefix (for a big field: the variant kind
  /// and what follows), as far as they have arrived.
  rtl::Bytes body;
  /// The body's full length when the field declares it; -1 when only the last piece tells.
  int64_t expected = 0;

  bool complete() const { return expected >= 0 && body.size() == static_cast<size_t>(expected); }
};

/// Cuts `row` into one field per parameter, in ordinal order, and tells which fields are
/// incomplete. Throws RowError when the row does not match the parameters. `max_variant_depth`
/// here and below: how deep a variant's arrays may nest.
std::vector<RowField> SplitRow(std::string_view row, const std::vector<Param>& params,
                               int max_variant_depth = kDefaultMaxVariantDepth);

enum class PieceResult {
  kMore,      ///< the field still lacks bytes: pull again
  kComplete,  ///< the field is whole
  kInvalid,   ///< the pieces do not add up to what the field declares
};

/// Adds a continuation piece to an incomplete field. `last`: the piece had a negative length.
PieceResult AddPiece(RowField& field, const Param& param, std::string_view piece, bool last,
                     int max_variant_depth = kDefaultMaxVariantDepth);

/// The value of a complete field for `param`. Out and return fields come back null whatever
/// they hold. Throws RowError. Consumes the field's body.
Value DecodeField(const Param& param, RowField&& field,
                  int max_variant_depth = kDefaultMaxVariantDepth);

// --- Reply rows --------------------------------------------------------------------------------

/// One encoded field of a reply row before the row is cut into blocks.
struct OutField {
  /// The whole field; for a big field only its content (kind and payload), the header being
  /// written when the row is cut.
  rtl::Bytes bytes;
  /// A big field ("10 LL LL" + content), which may be cut.
  bool big = false;
};

/// Encodes `value` as the field of `param`. A pure input is not carried back ("C0"). Throws
/// RowError for values the wire cannot carry.
OutField EncodeReplyField(const Param& param, const Value& value,
                          int max_variant_depth = kDefaultMaxVariantDepth);

/// The part of a cut field that the client pulls later.
struct PendingValue {
  /// The field's ordinal, by which the client asks for it.
  size_t ordinal = 0;
  /// The field's whole content; the bytes from `offset` on are still to be sent.
  rtl::Bytes content;
  size_t offset = 0;
};

/// A reply row cut to a block size.
struct CutRow {
  /// The first block, sent with the reply.
  rtl::Bytes first;
  /// The cut fields, in ordinal order.
  std::vector<PendingValue> rests;
};

/// Lays out `fields` for a block of `block_bytes`: big fields beyond what the block (or the
/// 16-bit inline count) holds keep part of their content inline, largest first.
CutRow CutReplyRow(std::vector<OutField>&& fields, size_t block_bytes);

// --- Field pieces, shared by the writers ----------------------------------------------------

/// A string field: the short form up to 31 bytes, else the big form. Throws RowError above
/// 65535 bytes.
void AppendStringField(rtl::Bytes& out, std::string_view utf8);
/// An integer field in sign-magnitude form.
void AppendIntegerField(rtl::Bytes& out, int64_t value);
void AppendBooleanField(rtl::Bytes& out, bool value);

}  // namespace datasnap::tcp
