// The admin listener on its own: what reaches the pages, and the small limits that keep a
// scraper (or anyone else on the address) from holding it.
#include "server/admin_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server_container.h"
#include "settings/settings.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpClient;

TEST(AdminOptions, OffWithoutAPortAndOnLoopbackByDefault) {
  EXPECT_FALSE(server::AdminOptionsOf(settings::Parse("", "t.conf")));
  auto on = server::AdminOptionsOf(settings::Parse("[admin]\nport = 9100\n", "t.conf"));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->port, 9100);
  EXPECT_EQ(on->address, "127.0.0.1");
}

class AdminListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AdminOptions options;
    options.port = 0;
    options.max_connections = 3;
    options.max_header_bytes = 2048;
    options.timeout = 500ms;
    listener_ = std::make_unique<server::AdminListener>(options, [this](std::string_view path) {
      std::lock_guard lock(mutex_);
      paths_.emplace_back(path);
      return server::AdminReply{path == "/page" ? 200u : 404u, "text/plain", "body of page\n"};
    });
    listener_->Start();
    ASSERT_NE(listener_->port(), 0);
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::unique_ptr<server::AdminListener> listener_;
};

TEST_F(AdminListenerTest, AnswersGetAndHeadOncePerConnectionWithThePathAlone) {
  HttpClient client(listener_->port());
  auto page = client.Request("GET", "/page?format=text");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "body of page\n");
  EXPECT_EQ(page.Header("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed(2s));

  HttpClient head_client(listener_->port());
  head_client.Send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = head_client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "13");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(HttpClient(listener_->port()).Request("GET", "/other").status, 404);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/page", "/page", "/other"}));
}

TEST_F(AdminListenerTest, RefusesOtherMethodsLargeHeadersSilentClientsAndTooManyConnections) {
  EXPECT_EQ(HttpClient(listener_->port()).Request("DELETE", "/page").status, 404);
  EXPECT_EQ(HttpClient(listener_->port()).Request("POST", "/page", "x").status, 404);
  auto large = HttpClient(listener_->port())
                   .Request("GET", "/page", {}, {{"X-Padding", std::string(4096, 'a')}});
  EXPECT_EQ(large.status, 431);
  EXPECT_TRUE(Paths().empty()) << "a refused request reached the pages";

  // Clients that send nothing are closed when their time is up.
  HttpClient silent(listener_->port());
  silent.Connect();
  EXPECT_TRUE(silent.ServerClosed(2s));
  EXPECT_EQ(HttpClient(listener_->port()).Request("GET", "/page").status, 200);
}

// Clients that send nothing never keep a request out: a newcomer takes the place of the oldest
// one still waiting for its request, among its own address's when that address is full.
TEST(AdminListenerPlaces, ANewcomerClosesTheOldestConnectionStillWaitingForItsRequest) {
  struct Case {
    const char* name;
    size_t total, per_address;
    /// Silent clients, oldest first.
    std::vector<const char*> silent;
    const char* newcomer;
    /// The silent client closed for it.
    size_t closed;
  } cases[] = {
      {"all places taken", 3, 0, {"127.0.0.51", "127.0.0.52", "127.0.0.53"}, "127.0.0.54", 0},
      {"the address's places taken",
       8,
       2,
       {"127.0.0.55", "127.0.0.56", "127.0.0.56"},
       "127.0.0.56",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::AdminOptions options;
    options.port = 0;
    options.max_connections = c.total;
    options.max_connections_per_address = c.per_address;
    options.timeout = 10s;  // longer than the test: only making room closes a silent client
    server::AdminListener listener(options, [](std::string_view) {
      return server::AdminReply{200, "text/plain", "ok\n"};
    });
    listener.Start();
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (const char* from : c.silent) {
      silent.push_back(std::make_unique<HttpClient>(listener.port()));
      silent.back()->set_source(from);
      silent.back()->Connect();
    }
    HttpClient newcomer(listener.port());
    newcomer.set_source(c.newcomer);
    EXPECT_EQ(newcomer.Request("GET", "/healthz").status, 200);
    EXPECT_TRUE(silent[c.closed]->ServerClosed(5s));
  }
}

// Sixteen clients that reconnect as soon as they are closed, each from an address of its own,
// and send nothing: every health check is still answered.
TEST(AdminListenerPlaces, HealthChecksAreAnsweredWhileSilentClientsKeepReconnecting) {
  server::AdminOptions options;
  options.port = 0;
  options.timeout = 5s;
  server::AdminListener listener(options, [](std::string_view) {
    return server::AdminReply{200, "text/plain", "ok\n"};
  });
  listener.Start();
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 16; ++i) {
    holders.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(10 + i);
      while (!done) {
        HttpClient c(listener.port());
        c.set_source(from);
        try {
          c.Connect();
          while (!done && !c.ServerClosed(50ms)) {
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // every place is taken and retaken
  int answered = 0;
  for (int probe = 0; probe < 8; ++probe) {
    HttpClient checker(listener.port());
    try {
      answered += checker.Request("GET", "/healthz").status == 200;
    } catch (const std::exception&) {
    }
  }
  done = true;
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(answered, 8);
}

}  // namespace

namespace {

// Pages that take time run on the work threads: the listener's own thread answers the others
// meanwhile, and a body in pieces arrives whole, in order, with its declared length.
TEST(AdminListenerWork, SlowPagesWaitOnWorkThreadsAndBodiesInPiecesArriveWhole) {
  server::AdminOptions options;
  options.port = 0;
  options.timeout = 5s;
  options.work_threads = 2;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  server::AdminListener listener(options, server::AdminPages([&](const server::AdminRequest& r) {
                                   server::AdminReply reply{200, "text/plain", "quick\n"};
                                   if (r.path == "/slow") {
                                     reply.later = [&] {
                                       std::unique_lock lock(mutex);
                                       cv.wait(lock, [&] { return release; });
                                       return server::AdminReply{200, "text/plain", "slow\n"};
                                     };
                                   } else if (r.path == "/pieces") {
                                     auto next = std::make_shared<int>(0);
                                     reply.length = 3 * 100000;
                                     reply.headers.emplace_back("X-Query", r.query);
                                     reply.pieces = [next](std::string& piece) {
                                       if (*next == 3) return false;
                                       piece.assign(100000, static_cast<char>('a' + (*next)++));
                                       return true;
                                     };
                                   }
                                   return reply;
                                 }));
  listener.Start();
  HttpClient slow(listener.port(), "127.0.0.1", 10s);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both work threads: one waits on /slow, the other makes the pieces.
  const auto pieces = HttpClient(listener.port()).Request("GET", "/pieces?a=1");
  EXPECT_EQ(pieces.status, 200);
  EXPECT_EQ(pieces.Header("Content-Length"), "300000");
  EXPECT_EQ(pieces.Header("X-Query"), "a=1");
  EXPECT_EQ(pieces.body,
            std::string(100000, 'a') + std::string(100000, 'b') + std::string(100000, 'c'));
  EXPECT_EQ(HttpClient(listener.port()).Request("GET", "/quick").body, "quick\n");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.Read().body, "slow\n");
  const auto head = HttpClient(listener.port()).Request("HEAD", "/pieces");
  EXPECT_EQ(head.Header("Content-Length"), "300000");
}

}  // namespace
