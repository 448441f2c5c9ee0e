/*
 * Runs real transports and drives them with DBX clients, to see when connections are dropped, when
 * instances are destroyed and how a failed start ends. MakeTable builds a class whose instances
 * are Counted, so live_instances shows what the transport still holds. The in_call and release
 * flags let a test keep a call running inside the server for as long as it needs. The counter is
 * global, so a test has to end with it back at zero for the next one's numbers to hold.
 */
#include "datasnap/tcp/tcp_server_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/dbx_client.h"

namespace {

using namespace std::chrono_literals;
using datasnap::tcp::TcpOptions;
using datasnap::tcp::TcpServerTransport;
using testing_support::DbxClient;

// Instances count themselves, so a test sees when the transport releases them.
std::atomic<int> live_instances{0};
struct Counted {
  Counted() { ++live_instances; }
  ~Counted() { --live_instances; }
};

// Wait reports through `in_call` that it has begun, then polls `release`. The table keeps the bare
// pointers, so both flags must outlive any running call; null will do where Wait is not called.
datasnap::MethodTable MakeTable(std::atomic<bool>* in_call, std::atomic<bool>* release) {
  datasnap::ServerClass c;
  c.name = "TFake";
  c.create = [] { return std::make_shared<Counted>(); };
  c.methods.push_back({"TFake", "Wait", {}, [in_call, release](void*, std::vector<datasnap::Value>&) {
                         *in_call = true;
                         while (!*release) std::this_thread::sleep_for(5ms);
                       }});
  c.methods.push_back({"TFake", "Quick", {}, [](void*, std::vector<datasnap::Value>&) {}});
  datasnap::MethodTable t;
  t.AddClass(std::move(c));
  return t;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TcpServerTransport, AClientStuckInTheMiddleOfAMessageIsDroppedAndItsInstanceReleased) {
  std::atomic<bool> in_call{false}, release{true};
  auto table = MakeTable(&in_call, &release);
  TcpOptions options;
  options.port = 0;
  options.message_timeout = 300ms;
  TcpServerTransport transport(options, datasnap::tcp::DbxProtocol());
  transport.Start(table);
  DbxClient idle(transport.bound_port());
  idle.Start();
  DbxClient stuck(transport.bound_port());
  stuck.Start();
  ASSERT_TRUE(stuck.Call("TFake.Quick", {}).ok);
  // Two clients are connected but one has called: the call makes the instance, not the connect.
  EXPECT_EQ(live_instances, 1);
  stuck.Send("{\"method\":\"prepare\",\"par");  // and nothing more
  EXPECT_TRUE(stuck.ServerClosed(5s));
  EXPECT_TRUE(WaitFor([] { return live_instances == 0; }));
  // An idle client between messages is not dropped.
  std::this_thread::sleep_for(500ms);
  // Silent for longer than message_timeout, 500 ms against 300 ms, yet still served: the timeout
  // runs inside a begun message.
  EXPECT_TRUE(idle.Call("TFake.Quick", {}).ok);
  transport.Stop();
  EXPECT_EQ(live_instances, 0);
}

TEST(TcpServerTransport, StopWaitsForTheRunningCallThenReleasesEveryInstance) {
  std::atomic<bool> in_call{false}, release{false};
  auto table = MakeTable(&in_call, &release);
  TcpOptions options;
  options.port = 0;
  options.stop_poll = 50ms;
  TcpServerTransport transport(options, datasnap::tcp::DbxProtocol());
  transport.Start(table);
  DbxClient busy(transport.bound_port());
  busy.Start();
  DbxClient idle(transport.bound_port());
  idle.Start();
  ASSERT_TRUE(idle.Call("TFake.Quick", {}).ok);
  std::thread call([&] {
    try {
      busy.Call("TFake.Wait", {});
    } catch (const std::runtime_error&) {
      // Stopping disconnects the client; the reply may not reach it.
    }
  });
  // Stop must find the call already inside the method, or there would be nothing for it to wait
  // for.
  ASSERT_TRUE(WaitFor([&] { return in_call.load(); }));
  EXPECT_EQ(live_instances, 2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    transport.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "stop did not wait for the running call";
  // Has to come before the joins: Stop waits for the call, and the call waits for this flag.
  release = true;
  stopper.join();
  call.join();
  EXPECT_EQ(live_instances, 0);
  EXPECT_EQ(transport.connection_count(), 0u);
}

TEST(TcpServerTransport, APortInUseFailsTheStartAndLeavesNothingListening) {
  auto table = MakeTable(nullptr, nullptr);
  TcpOptions options;
  options.port = 0;
  TcpServerTransport first(options, datasnap::tcp::DbxProtocol());
  first.Start(table);
  options.port = first.bound_port();
  TcpServerTransport second(options, datasnap::tcp::DbxProtocol());
  try {
    second.Start(table);
    FAIL() << "bound a port in use";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  second.Stop();
  first.Stop();
}

}  // namespace
