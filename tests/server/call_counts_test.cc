// Every transport's calls end in the same counts: by channel, method and outcome in the live
// stats, in the window's totals and on the metrics page.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "datasnap/channel.h"
#include "datasnap/http_fixture.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "rtl/live_stats.h"
#include "server/metrics.h"
#include "support/dbx_client.h"
#include "support/http_client.h"

namespace {

using datasnap::Channel;
using rtl::LiveStats;
using testing_support::DbxClient;

/// One counter of the live stats: channel, method row (or kUnknownMethod), outcome.
using Slot = std::tuple<size_t, size_t, bool>;

// Puts one method table behind both the HTTP service and the TCP transport, so calls over all
// three channels end in the same stats_ and can be compared there.
class CallCounts : public http_fixture::HttpTest {
 protected:
  void SetUp() override {
    table_.AddClass(http_fixture::FakeClass(state_));
    table_.set_stats(&stats_);
    // The class has to be added first, because the number of method rows is taken from the table.
    // Both servers start only after the counters have their shape.
    stats_.SetShape(datasnap::kChannelCount, table_.method_count());
    service_ = std::make_unique<datasnap::http::HttpService>(table_, BaseOptions());
    service_->Start();
    datasnap::tcp::TcpOptions tcp;
    tcp.port = 0;
    tcp.address = "127.0.0.1";
    tcp_ = std::make_unique<datasnap::tcp::TcpServerTransport>(tcp, datasnap::tcp::DbxProtocol());
    tcp_->Start(table_);
  }
  void TearDown() override {
    tcp_->Stop();
    HttpTest::TearDown();
  }

  /// Makes one call of `method` (a TServerMethods1 method, known or not) with one string
  /// argument over `channel`; whether it succeeded.
  bool CallOver(Channel channel, const std::string& method) {
    // REST carries the method and its argument in the path, and any status but 200 counts as a
    // failed call.
    if (channel == Channel::kRest) {
      return Get("/datasnap/rest/TServerMethods1/" + method + "/x").status == 200;
    }
    // TCP and the tunnel speak through the same client and differ only in the channel beneath it.
    // The TCP port is asked of the transport because SetUp requested port 0, which lets the system
    // choose one.
    DbxClient client(channel == Channel::kTcp ? testing_support::TcpChannel(tcp_->bound_port())
                                              : testing_support::TunnelChannel(port()));
    client.Start();
    bool ok = client.Call("TServerMethods1." + method, {rtl::Utf8ToText("x")}).ok;
    client.Disconnect();
    return ok;
  }

  // The method must be in the table, since the result of Find is used at once. Unknown names are
  // counted under kUnknownMethod instead.
  size_t Row(const std::string& method) const {
    return table_.Find("TServerMethods1." + method)->index;
  }

  /// Every counter that is not zero.
  std::map<Slot, uint64_t> Counts() const {
    std::map<Slot, uint64_t> counts;
    for (size_t t = 0; t < datasnap::kChannelCount; ++t) {
      // kUnknownMethod is not among the rows 0 to method_count() - 1, so it is added by hand;
      // without it, calls to unknown methods would go unseen.
      std::vector<size_t> rows = {LiveStats::kUnknownMethod};
      for (size_t m = 0; m < stats_.method_count(); ++m) rows.push_back(m);
      for (size_t m : rows) {
        for (bool ok : {true, false}) {
          if (uint64_t n = stats_.calls(t, m, ok)) counts[{t, m, ok}] = n;
        }
      }
    }
    return counts;
  }

  std::string Metrics() const { return server::MetricsText({stats_, table_}); }

  // The table is given this object's address in SetUp. tcp_ is declared after it and is therefore
  // destroyed before it.
  LiveStats stats_;
  std::unique_ptr<datasnap::tcp::TcpServerTransport> tcp_;
};

TEST_F(CallCounts, EachCallCountsOnceUnderItsChannelMethodAndOutcome) {
  struct Case {
    const char* what;
    std::string method;
    /// Making the module instance fails (over TCP/IP and the tunnel, in the prepare).
    bool no_instance;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ok", "Hello", false, true},
      {"method raises", "Fail", false, false},
      {"instance cannot be made", "Hello", true, false},
      {"unknown method", "NoSuch", false, false},
  };
  uint64_t calls = 0, failed = 0;
  for (Channel channel : {Channel::kTcp, Channel::kRest, Channel::kTunnel}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(datasnap::ChannelName(channel)) + ": " + c.what);
      state_.fail_create = c.no_instance;
      // The expected counts are the present ones with one slot raised. Comparing whole maps also
      // catches a call counted twice or under a second slot.
      std::map<Slot, uint64_t> expected = Counts();
      const size_t row = c.method == "NoSuch" ? LiveStats::kUnknownMethod : Row(c.method);
      ++expected[{datasnap::ChannelIndex(channel), row, c.ok}];
      // Read before the call, so that the check below sees exactly one more duration, for failed
      // calls as well.
      const uint64_t durations = stats_.durations(datasnap::ChannelIndex(channel)).count;

      EXPECT_EQ(CallOver(channel, c.method), c.ok);
      EXPECT_EQ(Counts(), expected);
      EXPECT_EQ(stats_.durations(datasnap::ChannelIndex(channel)).count, durations + 1);
      ++calls;
      failed += !c.ok;
      // These totals run over all channels. After three channels with four cases each they stand
      // at 3 successes and 9 failures.
      EXPECT_EQ(stats_.calls(true), calls - failed);
      EXPECT_EQ(stats_.calls(false), failed);
      if (!c.ok) {
        ASSERT_TRUE(stats_.last_error());
        // no_instance is tested first because that case also calls Hello; its error is the failed
        // connection, not one from the method.
        EXPECT_NE(stats_.last_error()->text.find(c.no_instance ? "Can't connect to MySQL"
                                                 : c.method == "Fail"
                                                     ? "TServerMethods1.Fail: x"
                                                     : "TServerMethods1.NoSuch method not found"),
                  std::string::npos)
            << stats_.last_error()->text;
      }
    }
  }
  state_.fail_create = false;

  const std::string metrics = Metrics();
  for (const char* transport : {"tcp", "rest", "tunnel"}) {
    SCOPED_TRACE(transport);
    const std::string t = std::string("transport=\"") + transport + "\"";
    // Each transport made four calls, one per case, hence a duration count of 4. The failed Hello
    // is the call whose instance could not be made.
    for (const std::string& line : {
             R"(vornhold_calls_total{method="TServerMethods1.Hello",outcome="ok",)" + t + "} 1",
             R"(vornhold_calls_total{method="TServerMethods1.Hello",outcome="failed",)" + t + "} 1",
             R"(vornhold_calls_total{method="TServerMethods1.Fail",outcome="failed",)" + t + "} 1",
             R"(vornhold_calls_total{method="unknown",outcome="failed",)" + t + "} 1",
             R"(vornhold_call_duration_seconds_count{)" + t + "} 4",
         }) {
      // The line break is part of the search, so that a value of 1 does not match the start of 10
      // or 12.
      EXPECT_NE(metrics.find(line + "\n"), std::string::npos) << line << "\n" << metrics;
    }
  }
  // The client's name for a method the server lacks never becomes a label.
  EXPECT_EQ(metrics.find("NoSuch"), std::string::npos);
}

}  // namespace
