// The real program's admin listener: the metrics page counting calls of both transports, and no
// listener at all unless the settings ask for one (database_health_test.cc follows the health
// page through the database's states).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rtl/ansi_code_page.h"
#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::Eventually;
using testing_support::HttpClient;
using testing_support::Sandbox;
using testing_support::ServerProcess;

/// The value of the sample `series` (name and labels as the page writes them); -1 when the page
/// has no such line.
double Sample(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

std::string Calls(const char* method, const char* outcome, const char* transport) {
  return std::string("vornhold_calls_total{method=\"") + method + "\",outcome=\"" + outcome +
         "\",transport=\"" + transport + "\"}";
}

class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_port_ = testing_support::FreePort();
    server_ =
        std::make_unique<ServerProcess>("[admin]\nport = " + std::to_string(admin_port_) + "\n");
    ASSERT_TRUE(Eventually([&] { return testing_support::Accepts(admin_port_); }))
        << server_->Output();
  }
  void TearDown() override { EXPECT_EQ(server_->Stop(), 0) << server_->Output(); }

  testing_support::HttpResponse Get(const std::string& path) {
    return HttpClient(admin_port_).Request("GET", path);
  }

  uint16_t admin_port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AdminListener, MetricsCountTheCallsOfEachTransportByMethodAndOutcome) {
  testing_support::ResetPictures(*Sandbox::Get().Connect(), {});
  DbxClient tcp(server_->tcp_port());
  tcp.Start();
  ASSERT_TRUE(tcp.Call("TServerMethods1.Hello", {rtl::Text(u"one")}).ok);
  ASSERT_TRUE(tcp.Call("TServerMethods1.Hello", {rtl::Text(u"two")}).ok);
  HttpClient rest(server_->http_port());
  EXPECT_EQ(rest.Request("GET", "/datasnap/rest/TServerMethods1/Hello/three").status, 200);
  // One value more than Hello takes: the call fails.
  EXPECT_NE(rest.Request("GET", "/datasnap/rest/TServerMethods1/Hello/a/b").status, 200);

  const auto page = Get("/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u)
      << page.Header("Content-Type");
  const std::string& m = page.body;
  EXPECT_EQ(Sample(m, Calls("TServerMethods1.Hello", "ok", "tcp")), 2) << m;
  EXPECT_EQ(Sample(m, Calls("TServerMethods1.Hello", "failed", "tcp")), 0) << m;
  EXPECT_EQ(Sample(m, Calls("TServerMethods1.Hello", "ok", "rest")), 1) << m;
  EXPECT_EQ(Sample(m, Calls("TServerMethods1.Hello", "failed", "rest")), 1) << m;
  EXPECT_EQ(Sample(m, "vornhold_call_duration_seconds_count{transport=\"tcp\"}"), 2) << m;
  EXPECT_EQ(Sample(m, "vornhold_call_duration_seconds_bucket{transport=\"rest\",le=\"+Inf\"}"), 2)
      << m;
  // The TCP/IP client is still connected and holds its instance.
  EXPECT_EQ(Sample(m, "vornhold_connections{transport=\"tcp\"}"), 1) << m;
  EXPECT_EQ(Sample(m, "vornhold_module_instances{transport=\"tcp\"}"), 1) << m;
  EXPECT_EQ(Sample(m, "vornhold_stored_bytes_total"), 3 + 3 + 5) << m;  // one, two, three
  EXPECT_EQ(Sample(m, "vornhold_mysql_reachable"), 1) << m;

  EXPECT_EQ(Get("/").status, 200);  // the console (console_test.cc)
  EXPECT_EQ(Get("/datasnap/rest/TServerMethods1/Hello/x").status, 404);
  EXPECT_EQ(HttpClient(admin_port_).Request("POST", "/metrics", "x").status, 404);
}

/// The TCP ports `pid` listens on, from its socket descriptors and the kernel's socket tables.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = fd_dir + "/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
        std::smatch match;
        std::string t = target;
        if (std::regex_match(t, match, std::regex("socket:\\[(\\d+)\\]"))) inodes.insert(match[1]);
      }
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && inodes.count(inode)) {
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

TEST(AdminListenerOff, OnlyTheTwoDataSnapPortsListenWithoutAnAdminPort) {
  ServerProcess server;
  EXPECT_EQ(ListeningPorts(server.pid()), (std::set<int>{server.tcp_port(), server.http_port()}));
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
