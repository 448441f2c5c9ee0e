// The admin listener on its own: what reaches the pages, and the small limits that keep a
// scraper (or anyone else on the address) from holding it.
#include "server/admin_listener.h"

#include <gtest/gtest.h>

#include <atomic>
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

  // Three clients that send nothing hold every place: a fourth is closed at once, and the three
  // are closed when their time is up, after which the listener answers again.
  std::this_thread::sleep_for(200ms);  // the clients above are gone
  HttpClient first(listener_->port()), second(listener_->port()), third(listener_->port());
  for (HttpClient* c : {&first, &second, &third}) c->Connect();
  std::this_thread::sleep_for(100ms);
  HttpClient fourth(listener_->port());
  fourth.Connect();
  EXPECT_TRUE(fourth.ServerClosed(300ms));
  for (HttpClient* c : {&first, &second, &third}) EXPECT_TRUE(c->ServerClosed(2s));
  EXPECT_EQ(HttpClient(listener_->port()).Request("GET", "/page").status, 200);
}

}  // namespace
