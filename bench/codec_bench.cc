// Microbenchmarks of the codecs every call passes through: the DBX message reader and parameter
// row codec (TCP/IP), the client-dataset data packet writer (provider calls), and the JSON that
// REST answers are written with; and the table copy's work on a client's delta.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "dataset/provider.h"
#include "dataset/table_copy.h"
#include "datasnap/http/rest_json.h"
#include "datasnap/http/rest_values.h"
#include "datasnap/json_writer.h"
#include "datasnap/method_table.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/row_codec.h"

namespace {

using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Param;

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

/// An execute request carrying `row` as its one block.
std::string ExecuteMessage(const std::string& row) {
  return "{\"method\":\"execute\",\"params\":[{\"handle\":[1]},{\"data\":[" +
         std::to_string(row.size()) + "," + row + "]}]}";
}

/// The row of Hello("Hello, Vornhold"): one short string field.
std::string HelloRow() {
  const std::string text = "Hello, Vornhold";
  return std::string(1, static_cast<char>(0x20 + text.size())) + text;
}

/// The row of GetstreamByPackets(stream, size) with a stream that fits one 32 KB block.
std::string StreamRow(size_t bytes) {
  std::string row;
  row += '\x08';
  PutBE(row, bytes, 4);
  row += Bytes(bytes);
  datasnap::tcp::AppendIntegerField(row, static_cast<int64_t>(bytes));
  return row;
}

void ReadMessages(benchmark::State& state, const std::string& message) {
  datasnap::tcp::MessageReader reader(datasnap::tcp::DbxOptions{}.max_message_bytes);
  datasnap::tcp::Message m;
  for (auto _ : state) {
    const char* begin = message.data();
    if (reader.Parse(begin, message.data() + message.size(), m) !=
        datasnap::tcp::MessageReader::Result::kGood) {
      state.SkipWithError("message not read");
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_MessageReader_Hello(benchmark::State& state) {
  ReadMessages(state, ExecuteMessage(HelloRow()));
}
BENCHMARK(BM_MessageReader_Hello);

void BM_MessageReader_Block30K(benchmark::State& state) {
  ReadMessages(state, ExecuteMessage(StreamRow(30000)));
}
BENCHMARK(BM_MessageReader_Block30K);

void BM_RowCodec_DecodeHello(benchmark::State& state) {
  const std::vector<Param> params{{"s", DbxType::kWideString, 0, Direction::kIn}};
  const std::string row = HelloRow();
  for (auto _ : state) {
    auto fields = datasnap::tcp::SplitRow(row, params);
    benchmark::DoNotOptimize(datasnap::tcp::DecodeField(params[0], std::move(fields[0])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowCodec_DecodeHello);

void BM_RowCodec_DecodeStream30K(benchmark::State& state) {
  const std::vector<Param> params{{"stream", DbxType::kBinaryBlob, 40, Direction::kIn},
                                  {"packetsize", DbxType::kInt64, 0, Direction::kIn}};
  const std::string row = StreamRow(30000);
  for (auto _ : state) {
    auto fields = datasnap::tcp::SplitRow(row, params);
    benchmark::DoNotOptimize(datasnap::tcp::DecodeField(params[0], std::move(fields[0])));
    benchmark::DoNotOptimize(datasnap::tcp::DecodeField(params[1], std::move(fields[1])));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row.size()));
}
BENCHMARK(BM_RowCodec_DecodeStream30K);

void BM_RowCodec_EncodeStringReply(benchmark::State& state) {
  const Param ret{"ReturnParameter", DbxType::kWideString, 0, Direction::kReturn};
  const datasnap::Value value(std::u16string(200, u'x'));
  for (auto _ : state) {
    std::vector<datasnap::tcp::OutField> fields;
    fields.push_back(datasnap::tcp::EncodeReplyField(ret, value));
    benchmark::DoNotOptimize(datasnap::tcp::CutReplyRow(std::move(fields), 30720));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowCodec_EncodeStringReply);

/// The picture table as MySQL describes it: INT primary key, LONGBLOB picture.
std::vector<db::Column> PictureColumns() {
  constexpr int kLong = 3, kBlob = 252;
  constexpr unsigned kNotNull = 1, kPriKey = 2, kBlobFlag = 16, kBinary = 128;
  return {db::Column{"Primary_key", kLong, kNotNull | kPriKey, 11, 0, 63},
          db::Column{"Picture", kBlob, kBlobFlag | kBinary, 4294967295u, 0, 63}};
}

void BM_DataPacketWriter(benchmark::State& state) {
  const auto columns = PictureColumns();
  dataset::DataPacket packet = dataset::TablePacket(columns);
  const std::string picture = Bytes(static_cast<size_t>(state.range(1)));
  for (int64_t i = 0; i < state.range(0); ++i) {
    dataset::AppendRow(packet, columns, {db::Value(int64_t{i + 1}), db::Value(picture)});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = dataset::WritePacket(packet);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DataPacketWriter)->Args({1000, 100})->Args({1000, 10240});

/// A page of the table copy written straight from its rows, as GetRecords does.
void BM_TableRowsWriter(benchmark::State& state) {
  const auto columns = PictureColumns();
  const db::Value picture(Bytes(static_cast<size_t>(state.range(1))));
  std::vector<std::vector<db::Value>> table;
  for (int64_t i = 0; i < state.range(0); ++i) {
    table.push_back({db::Value(int64_t{i + 1}), picture});
  }
  std::vector<const std::vector<db::Value>*> rows;
  for (const auto& r : table) rows.push_back(&r);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = dataset::WriteTableRows(columns, rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TableRowsWriter)->Args({100, 1 << 20});

/// A copy of `rows` picture rows (keys 1..rows, 1 KiB pictures), held without a database.
std::unique_ptr<dataset::TableCopy> PictureCopy(int64_t rows) {
  db::Table t;
  t.columns = PictureColumns();
  const std::string picture = Bytes(1024);
  for (int64_t i = 0; i < rows; ++i) t.rows.push_back({db::Value(i + 1), db::Value(picture)});
  return std::make_unique<dataset::TableCopy>("SimpleDataSet1", "pictures", std::move(t));
}

/// Applies N modifies (range 0) to a copy of M rows (range 1), spread over the rows, each giving
/// its row a new 1 KiB picture; in deltas of at most 10,000 changes, as many as a delta may hold.
void BM_ApplyDeltaModifies(benchmark::State& state) {
  const int64_t n = state.range(0), m = state.range(1);
  const auto columns = PictureColumns();
  std::vector<std::string> deltas;
  constexpr int64_t kPerDelta = 10000;
  for (int64_t first = 0; first < n; first += kPerDelta) {
    dataset::DataPacket p = dataset::TablePacket(columns);
    p.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
    for (int64_t j = first; j < std::min(n, first + kPerDelta); ++j) {
      const int64_t key = j * 7919 % m + 1;  // every row once before any twice
      dataset::AppendRow(p, columns, {db::Value(key), std::monostate{}},
                         dataset::record_status::kOriginal);
      dataset::AppendRow(p, columns, {db::Value(key), db::Value(Bytes(1024))},
                         dataset::record_status::kModified);
    }
    deltas.push_back(dataset::WritePacket(p));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = PictureCopy(m);
    dataset::DataSetProvider provider("DataSetProvider1", *copy);
    state.ResumeTiming();
    for (const std::string& delta : deltas) {
      int errors = 0;
      if (provider.ApplyUpdates(delta, 0, errors)) {
        state.SkipWithError("a modify failed");
        break;
      }
    }
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplyDeltaModifies)
    ->ArgsProduct({{1000, 10000, 40000}, {1000, 10000, 40000}})
    ->Unit(benchmark::kMillisecond);

/// A call that appends N rows (range 0) to a copy of 1,000 and is then undone, as a delta whose
/// last change fails with MaxErrors 0 is.
void BM_UndoAppendedRows(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string picture = Bytes(16);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = PictureCopy(1000);
    state.ResumeTiming();
    copy->BeginChanges();
    for (int64_t i = 0; i < n; ++i) {
      copy->AppendRow({db::Value(1001 + i), db::Value(picture)}, {true, true});
    }
    copy->EndChanges(true);
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UndoAppendedRows)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_RestJson_ResultString(benchmark::State& state) {
  datasnap::Method m;
  m.class_name = "DSAdmin";
  m.method_name = "GetPlatformName";
  m.params = {{"ReturnParameter", DbxType::kWideString, 0, Direction::kReturn}};
  std::vector<datasnap::Value> args{datasnap::Value(std::u16string(u"Linux"))};
  for (auto _ : state) benchmark::DoNotOptimize(datasnap::http::ResultBody(m, args));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestJson_ResultString);

void BM_RestJson_ErrorMixedText(benchmark::State& state) {
  std::string message;
  for (int i = 0; i < 40; ++i) message += "Bild \"\xC3\xA9/\xE2\x82\xAC\" nicht gefunden; ";
  for (auto _ : state) benchmark::DoNotOptimize(datasnap::http::ErrorBody(message));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RestJson_ErrorMixedText);

void BM_RestJson_Table100Rows(benchmark::State& state) {
  // The column-wise table layout of a DSAdmin answer: one array of values per column.
  for (auto _ : state) {
    std::string out;
    datasnap::JsonWriter w(out);
    w.BeginObject().Key("result").BeginArray().BeginObject().Key("table").BeginArray();
    for (const char* name : {"MethodAlias", "ServerClassName", "MethodName", "RoleName"}) {
      w.BeginArray().String(name).Int(26).Int(0).Int(0).Int(0).Int(256).Int(255).Int(0);
      w.Bool(false).Bool(false).Int(0).Bool(false).Bool(false).EndArray();
    }
    w.EndArray();
    for (const char* name : {"MethodAlias", "ServerClassName", "MethodName", "RoleName"}) {
      w.Key(name).BeginArray();
      for (int r = 0; r < 100; ++r) w.String("TServerMethods1.GetstreamByPackets");
      w.EndArray();
    }
    w.EndObject().EndArray().EndObject();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_RestJson_Table100Rows);

}  // namespace

/// A REST stream upload's body: 100 KiB as a JSON array of bytes, and its length, read into the
/// bytes the call stores.
void BM_RestJson_ParseUploadBody(benchmark::State& state) {
  const std::string payload = Bytes(100 * 1024);
  std::string body = R"({"_parameters":[[)";
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i) body += ',';
    body += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  body += "]," + std::to_string(payload.size()) + "]}";
  for (auto _ : state) {
    std::optional<datasnap::http::JsonNode> tree = datasnap::http::ParseJson(body);
    std::optional<std::string> bytes = tree->members[0].second.items[0].ByteArray();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RestJson_ParseUploadBody)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
