// Inputs the DBX fuzz targets found (fuzz/regressions/), fed the way the targets feed them: each
// is handled without a fault (the address and undefined-behaviour build tells), a closed
// connection stays closed, and no single allocation is sized by a length the bytes at hand do
// not back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/protocol.h"
#include "datasnap/tcp/row_codec.h"
#include "support/allocation_meter.h"
#include "support/dbx_feed.h"

namespace datasnap::tcp {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> out;
  fs::path dir = fs::path(VORNHOLD_SOURCE_DIR) / "fuzz" / "regressions" / target;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// What fuzz/dbx_connection_fuzz.cc does with one input; returns the largest allocation made.
size_t FeedLikeTheFuzzer(const std::string& data) {
  size_t largest = 0;
  EXPECT_EQ(testing_support::FeedDbxConnection(data,
                                               [&](auto&& feed) {
                                                 testing_support::AllocationMeter meter;
                                                 feed();
                                                 largest = std::max(largest, meter.largest());
                                               }),
            "");
  return largest;
}

/// What fuzz/dbx_message_fuzz.cc does with one input up to the rows: the stream cut into reads
/// as the first byte says, every message read; false when the reader breaks a promise.
bool ReadLikeTheMessageFuzzer(const std::string& data) {
  const size_t chunk = data.at(0) == 0 ? data.size() : static_cast<uint8_t>(data[0]);
  const char* p = data.data() + 1;
  const char* end = data.data() + data.size();
  MessageReader reader(1 << 20);
  while (p != end) {
    const char* read_end = p + std::min<size_t>(chunk, static_cast<size_t>(end - p));
    while (p != read_end) {
      Message message;
      const char* before = p;
      const MessageReader::Result r = reader.Parse(p, read_end, message);
      if (p < before || p > read_end) return false;
      if (r == MessageReader::Result::kBad) return true;
      if (r == MessageReader::Result::kIndeterminate) {
        if (p != read_end) return false;
        break;
      }
      if (!message.json.is_object()) return false;
    }
  }
  return true;
}

TEST(DbxRegression, MessageFindingsAreReadAsTheReaderPromises) {
  auto inputs = Inputs("dbx_message");
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_TRUE(ReadLikeTheMessageFuzzer(Read(p)));
  }
}

TEST(DbxRegression, FuzzFindingsAreHandledWithinBoundedMemory) {
  // Far above what any of these inputs legitimately needs, far below the message limit.
  constexpr size_t kMostBytes = size_t{1} << 20;
  auto inputs = Inputs("dbx_connection");
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_LE(FeedLikeTheFuzzer(Read(p)), kMostBytes);
  }
}

// What fuzz/ole_variant_fuzz.cc checks: a value read from the input, either way, is written
// again, and what is written reads back to the same bytes.
TEST(DbxRegression, VariantFindingsAreWrittenAgainAsTheyWereRead) {
  auto inputs = Inputs("ole_variant");
  ASSERT_FALSE(inputs.empty());
  auto stable = [](const rtl::OleVariant& v) {
    rtl::Bytes once;
    AppendVariantStream(once, v);
    rtl::Bytes twice;
    AppendVariantStream(twice, ReadVariantStream(once));
    EXPECT_EQ(once, twice);
    rtl::Bytes content = EncodeVariantContent(v);
    if (!content.empty()) {
      EXPECT_EQ(EncodeVariantContent(DecodeVariantContent(rtl::Bytes(content))), content);
    }
  };
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.filename().string());
    const std::string bytes = Read(p);
    for (int form = 0; form < 2; ++form) {
      std::optional<rtl::OleVariant> v;
      try {
        v = form == 0 ? ReadVariantStream(bytes) : DecodeVariantContent(rtl::Bytes(bytes));
      } catch (const RowError&) {
        continue;  // refused as it is read: nothing to write back
      }
      EXPECT_NO_THROW(stable(*v));
    }
  }
}

}  // namespace
}  // namespace datasnap::tcp
