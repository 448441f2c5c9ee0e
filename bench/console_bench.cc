// The console under load, as its own program (console_bench SANDBOX_DIR PROGRAM [ROWS]):
//  1. the console page and a thumbnail on a table of ROWS rows (1,000,000 by default) beside a
//     table of one row: p50 of each, and the server's resident memory;
//  2. a DataSnap call's latency (REST DSAdmin.GetPlatformName on a kept connection) while 20
//     clients load the console at once, beside the same call with the console idle.
// Each comparison alternates its two sides three times; the figures are medians of the three.
// It runs against the private MariaDB of scripts/mariadb-sandbox in SANDBOX_DIR and empties
// its test_db.pictures.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "db/connection.h"
#include "support/spawn.h"
#include "support/test_images.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

long StatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string Setting(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return {};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

/// The program on ports of its own with its admin listener on.
struct Server {
  Server(const std::string& program, const std::string& conf, const std::string& dir) {
    // A free port may be taken by another process before the program binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      tcp = testing_support::FreePort();
      http = testing_support::FreePort();
      admin = testing_support::FreePort();
      const std::string path = dir + "/console-bench.conf";
      std::ofstream(path) << conf << "[server]\ntcp_port = " << tcp << "\nhttp_port = " << http
                          << "\n[admin]\nport = " << admin << "\n";
      ::chmod(path.c_str(), 0600);  // it holds the database's password
      pid = testing_support::SpawnLogged({program, "--headless"}, {{"VORNHOLD_SETTINGS", path}},
                                         dir + "/console-bench-server.log");
      for (int i = 0; i < 300; ++i) {
        if (testing_support::Accepts(admin) && testing_support::Accepts(http)) return;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // it did not start
        std::this_thread::sleep_for(100ms);
      }
    }
    throw std::runtime_error("the program does not start: see " + dir +
                             "/console-bench-server.log");
  }
  ~Server() {
    kill(pid, SIGTERM);
    testing_support::WaitForExit(pid, 60s);
  }
  pid_t pid;
  uint16_t tcp, http, admin;
};

/// Milliseconds of one GET on a fresh connection (the admin listener answers one per connection).
double TimedGet(uint16_t port, const std::string& target, const std::string& source = "") {
  client::HttpClient c(port, "127.0.0.1", 30s);
  if (!source.empty()) c.set_source(source);
  const auto start = Clock::now();
  const auto r = c.Request("GET", target);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (r.status != 200) throw std::runtime_error(target + " answered " + std::to_string(r.status));
  return ms;
}

void Fill(db::Connection& c, long rows, const std::string& picture) {
  c.Execute("TRUNCATE TABLE pictures", std::vector<const db::Value*>{});
  if (rows == 0) return;
  // The sequence engine makes the rows on the server, in one statement.
  db::Value p = picture;
  c.Execute("INSERT INTO pictures (Primary_key, Picture) SELECT seq, ? FROM seq_1_to_" +
                std::to_string(rows),
            {&p}, {true});
}

struct PageFigures {
  double page_p50 = 0, middle_p50 = 0, thumbnail_p50 = 0;
  long rss_kb = 0, hwm_kb = 0;
};

PageFigures MeasurePages(const Server& s, long rows, int n) {
  PageFigures f;
  std::vector<double> page, middle, thumb;
  for (int i = 0; i < n; ++i) page.push_back(TimedGet(s.admin, "/"));
  for (int i = 0; i < n; ++i) {
    middle.push_back(TimedGet(s.admin, "/?before=" + std::to_string(rows / 2 + 1)));
  }
  // Distinct rows, so each thumbnail is made, not taken from the cache.
  for (int i = 0; i < n; ++i) {
    const long key = 1 + (i * 7919L) % rows;
    thumb.push_back(TimedGet(s.admin, "/pictures/" + std::to_string(key) + "/thumbnail"));
  }
  f.page_p50 = Percentile(page, 0.5);
  f.middle_p50 = Percentile(middle, 0.5);
  f.thumbnail_p50 = Percentile(thumb, 0.5);
  f.rss_kb = StatusKb(s.pid, "VmRSS");
  f.hwm_kb = StatusKb(s.pid, "VmHWM");
  return f;
}

/// p50 and p99 in ms of `n` REST calls on one kept connection.
std::pair<double, double> CallLatency(const Server& s, int n) {
  client::HttpClient c(s.http, "127.0.0.1", 30s);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const auto r = c.Request("GET", "/datasnap/rest/DSAdmin/GetPlatformName/");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 200) throw std::runtime_error("the call failed");
  }
  return {Percentile(ms, 0.5), Percentile(ms, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: console_bench SANDBOX_DIR PROGRAM [ROWS]\n");
    return 2;
  }
  const std::string sandbox = argv[1], program = argv[2];
  const long rows = argc > 3 ? std::stol(argv[3]) : 1'000'000;
  const std::string conf = ReadFile(sandbox + "/vornhold.conf");
  db::ConnectParams params;
  params.host = Setting(conf, "host");
  params.port = static_cast<unsigned>(std::stoul(Setting(conf, "port")));
  params.password = Setting(conf, "password");
  params.read_timeout_s = params.write_timeout_s = 600;
  db::Connection c(params);
  const std::string picture = testing_support::Png(64, 48);
  constexpr int kRequests = 100;
  // As good as empty, with a row for each thumbnail asked for: every thumbnail is made.
  constexpr long kSmallRows = kRequests;

  // 1. The page and a thumbnail: one row beside `rows`, alternating.
  std::vector<double> small_page, large_page, small_mid, large_mid, small_thumb, large_thumb;
  long small_rss = 0, large_rss = 0;
  for (int round = 0; round < 3; ++round) {
    for (long n : {kSmallRows, rows}) {
      Fill(c, n, picture);
      Server s(program, conf, sandbox);
      TimedGet(s.admin, "/");  // the first connections and statements
      const PageFigures f = MeasurePages(s, n, kRequests);
      (n == kSmallRows ? small_page : large_page).push_back(f.page_p50);
      (n == kSmallRows ? small_mid : large_mid).push_back(f.middle_p50);
      (n == kSmallRows ? small_thumb : large_thumb).push_back(f.thumbnail_p50);
      (n == kSmallRows ? small_rss : large_rss) =
          std::max(n == kSmallRows ? small_rss : large_rss, f.hwm_kb);
      std::printf(
          "round %d, %ld rows: page %.2f ms, middle page %.2f ms, thumbnail %.2f ms, "
          "peak RSS %ld KiB\n",
          round + 1, n, f.page_p50, f.middle_p50, f.thumbnail_p50, f.hwm_kb);
      std::fflush(stdout);
    }
  }
  std::printf("\n| measure | %ld rows | %ld rows | ratio |\n|---|---|---|---|\n", kSmallRows, rows);
  auto row = [](const char* name, double a, double b) {
    std::printf("| %s | %.2f ms | %.2f ms | %.2fx |\n", name, a, b, b / a);
  };
  row("GET / p50", Median(small_page), Median(large_page));
  row("GET /?before=middle p50", Median(small_mid), Median(large_mid));
  row("GET /pictures/K/thumbnail p50 (made)", Median(small_thumb), Median(large_thumb));
  std::printf("| server peak RSS | %.1f MiB | %.1f MiB | +%.1f MiB |\n", small_rss / 1024.0,
              large_rss / 1024.0, (large_rss - small_rss) / 1024.0);

  // 2. A DataSnap call while 20 clients load the console, beside the console idle.
  Fill(c, 10'000, picture);
  Server s(program, conf, sandbox);
  constexpr int kCalls = 2000;
  std::vector<double> idle50, idle99, busy50, busy99;
  long console_requests = 0;
  for (int round = 0; round < 3; ++round) {
    auto [i50, i99] = CallLatency(s, kCalls);
    idle50.push_back(i50);
    idle99.push_back(i99);
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::vector<std::thread> loaders;
    for (int k = 0; k < 20; ++k) {
      loaders.emplace_back([&, k] {
        // Each from an address of its own, as 20 operators' browsers would be.
        const std::string source = "127.0.0." + std::to_string(10 + k);
        for (long i = 0; !stop; ++i) {
          try {
            TimedGet(s.admin,
                     i % 4 == 0
                         ? "/"
                         : "/pictures/" + std::to_string(1 + (k * 977 + i) % 10'000) + "/thumbnail",
                     source);
            ++served;
          } catch (const std::exception&) {
            // closed to make room for another: the listener's caps at work
          }
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    auto [b50, b99] = CallLatency(s, kCalls);
    busy50.push_back(b50);
    busy99.push_back(b99);
    stop = true;
    for (std::thread& t : loaders) t.join();
    console_requests += served;
    std::printf(
        "round %d: idle p50 %.3f ms p99 %.3f ms; loaded p50 %.3f ms p99 %.3f ms "
        "(%ld console answers)\n",
        round + 1, i50, i99, b50, b99, served.load());
    std::fflush(stdout);
  }
  std::printf(
      "\n| GetPlatformName over REST | console idle | 20 clients on the console | ratio |\n"
      "|---|---|---|---|\n");
  std::printf("| p50 | %.3f ms | %.3f ms | %.2fx |\n", Median(idle50), Median(busy50),
              Median(busy50) / Median(idle50));
  std::printf("| p99 | %.3f ms | %.3f ms | %.2fx |\n", Median(idle99), Median(busy99),
              Median(busy99) / Median(idle99));
  std::printf("console answers while loaded: %ld\n", console_requests);
  Fill(c, 0, picture);
  return 0;
}
