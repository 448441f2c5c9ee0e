#pragma once

// How the DBX connection fuzz target feeds one input, shared by the target and the test that
// replays its findings, so that both check the same things in the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datasnap/fake_methods.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/protocol.h"

namespace testing_support {

/// Feeds `data` to a whole DBX connection over the fake method table, and returns the first
/// promise the connection broke, or "" when it kept them all: once a read is answered with
/// close, every later read is answered with close and nothing written, and the connection says
/// it is closed; after Close its session holds no instance; every module instance made is
/// destroyed. The first byte of `data` picks how the rest is cut into reads (low six bits, 0 for
/// one read), whether module construction fails (0x40) and whether the handshake is put in
/// front (0x80). `around_feed(feed)` runs each read, so that a caller can measure it; it must
/// call `feed` once.
template <class AroundFeed>
std::string FeedDbxConnection(std::string_view data, AroundFeed&& around_feed) {
  namespace tcp = datasnap::tcp;
  if (data.empty()) return "";
  const auto control = static_cast<uint8_t>(data[0]);
  std::string input(data.substr(1));
  if (control & 0x80) input.insert(0, tcp::protocol::kHandshakeRequest);
  const size_t chunk = (control & 0x3F) == 0 ? input.size() : (control & 0x3F);

  datasnap::testing::Probe probe;
  probe.download.assign(3000, '\x5A');  // longer than the smallest block, so replies get cut
  probe.fail_construction = (control & 0x40) != 0;
  datasnap::MethodTable table = datasnap::testing::FakeTable(probe);
  {
    tcp::DbxConnection conn(table);
    std::string_view rest = input;
    bool closed = false;
    while (!rest.empty()) {
      std::string_view read = rest.substr(0, chunk);
      rest.remove_prefix(read.size());
      std::string out;
      tcp::DbxConnection::Status status{};
      around_feed([&] { status = conn.Feed(read, out); });
      if (closed && status != tcp::DbxConnection::Status::kClose) {
        return "a closed connection took a read";
      }
      if (closed && !out.empty()) return "a closed connection wrote";
      if (status == tcp::DbxConnection::Status::kClose) {
        closed = true;
        if (!conn.closed()) return "a connection that said close is not closed";
      }
    }
    conn.Close();
    if (conn.session().instance_count() != 0) return "a closed session holds an instance";
  }
  if (probe.constructed != probe.destroyed) return "a module instance was never destroyed";
  return "";
}

inline std::string FeedDbxConnection(std::string_view data) {
  return FeedDbxConnection(data, [](auto&& feed) { feed(); });
}

}  // namespace testing_support
