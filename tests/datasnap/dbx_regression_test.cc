// Inputs the DBX fuzz targets found (fuzz/regressions/), fed the way the targets feed them: each
// is handled without a fault, a closed connection stays closed, and no single allocation is
// sized by a length the bytes at hand do not back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/policy.h"
#include "fake_methods.h"

// The largest single allocation while armed. Replaces the global allocation functions of this
// test program only; every unaligned form, so that each pairs with its own release under the
// address checker too.
namespace {
std::atomic<bool> armed{false};
std::atomic<size_t> largest{0};

void* Allocate(size_t n) noexcept {
  if (armed.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}
void* AllocateOrThrow(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return AllocateOrThrow(n); }
void* operator new[](size_t n) { return AllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
  const auto control = static_cast<uint8_t>(data.at(0));
  std::string input = data.substr(1);
  if (control & 0x80) input.insert(0, policy::kHandshakeRequest);
  const size_t chunk = (control & 0x3F) == 0 ? input.size() : (control & 0x3F);

  testing::Probe probe;
  probe.download.assign(3000, '\x5A');
  probe.fail_construction = (control & 0x40) != 0;
  MethodTable table = testing::FakeTable(probe);
  largest = 0;
  {
    DbxConnection conn(table);
    std::string_view rest = input;
    bool closed = false;
    while (!rest.empty()) {
      std::string_view read = rest.substr(0, chunk);
      rest.remove_prefix(read.size());
      std::string out;
      armed = true;
      auto status = conn.Feed(read, out);
      armed = false;
      if (closed) {
        EXPECT_EQ(status, DbxConnection::Status::kClose);
        EXPECT_EQ(out, "");
      }
      closed = status == DbxConnection::Status::kClose;
    }
    conn.Close();
    EXPECT_EQ(conn.session().instance_count(), 0u);
  }
  EXPECT_EQ(probe.constructed, probe.destroyed);
  return largest;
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

}  // namespace
}  // namespace datasnap::tcp
