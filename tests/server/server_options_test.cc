/*
 * Checks the step from parsed settings to the option structs that the transports take. Settings
 * come either from a default-constructed object or from text given to settings::Parse, then pass
 * through TcpOptionsOf, HttpOptionsOf or AccumulatorTotalBytesOf, and the result is compared field
 * by field. The tests cover unset keys, keys that are set, and a pair of body limits that
 * contradict each other. That last check happens in HttpOptionsOf, not in the parser, so settings
 * that parse well can still be refused there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "picture_store/uploads.h"
#include "server/server_container.h"
#include "settings/settings.h"

namespace {

using namespace std::chrono_literals;

// Without a settings file every transport runs exactly as its own code sets it up.
TEST(ServerOptions, TheDefaultSettingsAreTheTransportsOwnDefaults) {
  // Nothing is parsed: these are the values Settings has from its own initializers. They repeat
  // defaults that the option structs also hold, so changing one side alone makes the two drift
  // apart, and this test fails.
  const settings::Settings none;
  // tcp is filled from the settings, while tcp_code is a plain default-constructed TcpOptions.
  // Comparing the two avoids writing the default figures down a third time.
  const datasnap::tcp::TcpOptions tcp = server::TcpOptionsOf(none), tcp_code;
  EXPECT_EQ(tcp.port, tcp_code.port);
  EXPECT_EQ(tcp.max_connections, tcp_code.max_connections);
  EXPECT_EQ(tcp.max_connections_per_address, tcp_code.max_connections_per_address);
  EXPECT_EQ(tcp.max_threads, tcp_code.max_threads);
  EXPECT_EQ(tcp.io_threads, tcp_code.io_threads);
  EXPECT_EQ(tcp.handshake_timeout, tcp_code.handshake_timeout);
  EXPECT_EQ(tcp.message_timeout, tcp_code.message_timeout);
  EXPECT_EQ(tcp.send_timeout, tcp_code.send_timeout);
  EXPECT_EQ(tcp.keepalive_idle, tcp_code.keepalive_idle);
  EXPECT_EQ(tcp.keepalive_interval, tcp_code.keepalive_interval);
  EXPECT_EQ(tcp.keepalive_count, tcp_code.keepalive_count);

  // The same pairing for HTTP: http comes by way of the settings, http_code straight from the
  // struct.
  const datasnap::http::HttpOptions http = server::HttpOptionsOf(none), http_code;
  EXPECT_EQ(http.port, http_code.port);
  EXPECT_EQ(http.max_header_bytes, http_code.max_header_bytes);
  EXPECT_EQ(http.max_body_bytes, http_code.max_body_bytes);
  EXPECT_EQ(http.idle_timeout, http_code.idle_timeout);
  EXPECT_EQ(http.body_timeout, http_code.body_timeout);
  EXPECT_EQ(http.max_connections, http_code.max_connections);
  EXPECT_EQ(http.max_call_threads, http_code.max_call_threads);
  EXPECT_EQ(http.io_threads, http_code.io_threads);
  EXPECT_EQ(http.max_tunnel_sessions, http_code.max_tunnel_sessions);
  EXPECT_EQ(http.max_tunnel_sessions_per_address, http_code.max_tunnel_sessions_per_address);
  EXPECT_EQ(http.tunnel_first_call_timeout, http_code.tunnel_first_call_timeout);
  EXPECT_EQ(http.max_tunnel_unread_bytes, http_code.max_tunnel_unread_bytes);
  EXPECT_EQ(http.max_tunnel_queued_bytes, http_code.max_tunnel_queued_bytes);
  EXPECT_EQ(http.max_rest_sessions, http_code.max_rest_sessions);
  EXPECT_EQ(http.max_rest_sessions_per_address, http_code.max_rest_sessions_per_address);
  EXPECT_EQ(http.max_body_total_bytes, http_code.max_body_total_bytes);
  EXPECT_EQ(http.body_reserve_bytes, http_code.body_reserve_bytes);
}

// All accumulators together may hold a few times what one may, unless the settings say.
TEST(ServerOptions, TheAccumulatorsTotalFollowsEachOnesCapUnlessSet) {
  settings::Settings s;
  // With neither value set, both the factor and the cap for one accumulator are the picture
  // store's own constants.
  EXPECT_EQ(server::AccumulatorTotalBytesOf(s), picture_store::Uploads::kDefaultTotalFactor *
                                                    picture_store::Accumulators::kDefaultMaxBytes);
  // Setting only the cap for one moves the total along with it, to the factor times 1000, so
  // raising that cap doesn't leave the total behind.
  s.accumulator_bytes = 1000;
  EXPECT_EQ(server::AccumulatorTotalBytesOf(s), picture_store::Uploads::kDefaultTotalFactor * 1000);
  // The cap of 1000 is still set from the step above, so this shows that an explicit total wins
  // over the derived one and is taken as it is, without the factor.
  s.accumulator_total_bytes = 1500;
  EXPECT_EQ(server::AccumulatorTotalBytesOf(s), 1500u);
}

// Each key of [limits] reaches the option it names, in its unit (all values differ).
TEST(ServerOptions, EveryTransportKeyReachesItsOption) {
  // Because no two values are equal, a key wired to the wrong option gives a number that belongs
  // to another key, and the failing line tells which. A new key needs a value not yet used here.
  // The body total of 2500000 must also stay at or above the body cap of 1000000, or HttpOptionsOf
  // throws before anything is compared.
  const settings::Settings s = settings::Parse(
      "[server]\ntcp_port = 2211\nhttp_port = 18080\n[limits]\n"
      "tcp_max_connections = 501\ntcp_max_connections_per_address = 7\n"
      "tcp_call_threads = 3\ntcp_io_threads = 4\ntcp_handshake_timeout_seconds = 5\n"
      "tcp_message_timeout_seconds = 6\ntcp_send_timeout_seconds = 8\n"
      "tcp_keepalive_idle_seconds = 9\ntcp_keepalive_interval_seconds = 11\n"
      "tcp_keepalive_count = 12\ntcp_login_timeout_seconds = 27\n"
      "tcp_idle_timeout_seconds = 28\ntcp_evict_idle_seconds = 29\n"
      "http_max_header_bytes = 4096\nhttp_max_body_bytes = 1000000\n"
      "http_idle_timeout_seconds = 13\nhttp_body_timeout_seconds = 14\n"
      "http_max_connections = 15\nhttp_call_threads = 17\nhttp_io_threads = 18\n"
      "http_max_tunnel_sessions = 19\nhttp_max_tunnel_sessions_per_address = 20\n"
      "http_tunnel_first_call_timeout_seconds = 21\nhttp_max_tunnel_unread_bytes = 22222\n"
      "http_max_tunnel_queued_bytes = 23333\nhttp_max_rest_sessions = 24\n"
      "http_max_rest_sessions_per_address = 30\n"
      "http_max_body_total_bytes = 2500000\nhttp_body_reserve_bytes = 2626\n",
      "t.conf");
  const datasnap::tcp::TcpOptions tcp = server::TcpOptionsOf(s);
  EXPECT_EQ(tcp.port, 2211);
  EXPECT_EQ(tcp.max_connections, 501u);
  EXPECT_EQ(tcp.max_connections_per_address, 7u);
  EXPECT_EQ(tcp.max_threads, 3);
  EXPECT_EQ(tcp.io_threads, 4);
  // Durations compare by length whatever unit the option is stored in, so 5s would also equal 5000
  // ms. A key read in the wrong unit, say 5 as milliseconds, fails.
  EXPECT_EQ(tcp.handshake_timeout, 5s);
  EXPECT_EQ(tcp.message_timeout, 6s);
  EXPECT_EQ(tcp.send_timeout, 8s);
  EXPECT_EQ(tcp.keepalive_idle, 9s);
  EXPECT_EQ(tcp.keepalive_interval, 11s);
  EXPECT_EQ(tcp.keepalive_count, 12);
  EXPECT_EQ(tcp.login_timeout, 27s);
  EXPECT_EQ(tcp.idle_timeout, 28s);
  EXPECT_EQ(tcp.evict_idle, 29s);

  const datasnap::http::HttpOptions http = server::HttpOptionsOf(s);
  EXPECT_EQ(http.port, 18080);
  EXPECT_EQ(http.max_header_bytes, 4096u);
  // Sizes pass through as plain bytes, with no scaling: 1000000 in the file is 1000000 in the
  // option.
  EXPECT_EQ(http.max_body_bytes, 1000000u);
  EXPECT_EQ(http.idle_timeout, 13s);
  EXPECT_EQ(http.body_timeout, 14s);
  EXPECT_EQ(http.max_connections, 15u);
  EXPECT_EQ(http.max_call_threads, 17u);
  EXPECT_EQ(http.io_threads, 18);
  EXPECT_EQ(http.max_tunnel_sessions, 19u);
  EXPECT_EQ(http.max_tunnel_sessions_per_address, 20u);
  EXPECT_EQ(http.tunnel_first_call_timeout, 21s);
  EXPECT_EQ(http.max_tunnel_unread_bytes, 22222u);
  EXPECT_EQ(http.max_tunnel_queued_bytes, 23333u);
  EXPECT_EQ(http.max_rest_sessions, 24u);
  EXPECT_EQ(http.max_rest_sessions_per_address, 30u);
  EXPECT_EQ(http.max_body_total_bytes, 2500000u);
  EXPECT_EQ(http.body_reserve_bytes, 2626u);
}

// A body cap in all below the cap on one body would refuse the largest bodies always; the
// default of either counts when the file sets only the other.
TEST(ServerOptions, ABodyTotalBelowTheLargestBodyIsRefusedNamingTheFile) {
  // The first case sets only the total, so 1048576 meets the default body cap of 67108864. The
  // next two sit on either side of the boundary: 2097151 is one byte short of 2097152 and is
  // refused, while equal values are accepted. In the last, a total of 0 is accepted beside a body
  // cap of 1073741824, so zero is exempt from the comparison.
  struct Case {
    const char* limits;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {"http_max_body_total_bytes = 1048576\n",
       "bad.conf: [limits] http_max_body_total_bytes (1048576) is below http_max_body_bytes "
       "(67108864)"},
      {"http_max_body_bytes = 2097152\nhttp_max_body_total_bytes = 2097151\n",
       "is below http_max_body_bytes (2097152)"},
      {"http_max_body_bytes = 2097152\nhttp_max_body_total_bytes = 2097152\n", nullptr},
      {"http_max_body_bytes = 1073741824\nhttp_max_body_total_bytes = 0\n", nullptr},
  };
  for (const Case& c : cases) {
    // Adds the case's settings text to any failure below, since the cases share the same
    // assertions.
    SCOPED_TRACE(c.limits);
    settings::Settings s = settings::Parse(std::string("[limits]\n") + c.limits, "bad.conf");
    // The message starts with the file's name, which HttpOptionsOf can take only from the settings
    // it is given, so the name is set here explicitly.
    s.source = "bad.conf";
    if (!c.expected) {
      // The call alone is the check; the options it returns are not looked at.
      EXPECT_NO_THROW(server::HttpOptionsOf(s));
      continue;
    }
    try {
      server::HttpOptionsOf(s);
      // Reached only when the call above did not throw. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const settings::SettingsError& e) {
      // A substring search, so a case may give only the part it cares about: the first spells out
      // the message from the file name on, the second just the end with the cap that was set.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
