// Load for Vornhold behind a balancer, and the check of what it stored.
//
//   cluster-load run --tcp-port P --http-port P [--host H] [--tcp-clients 10] [--rest-clients 20]
//                    [--seconds 60] [--payload-bytes 1024] [--call-timeout 30] --acks FILE
//     TCP/IP and REST clients store pictures (TServerMethods1.Hello) until the time is up. Each
//     upload carries a payload no other upload has; the acknowledged ones go to FILE as
//     "<id> <bytes> <fnv64>" lines. A client whose connection fails makes a new one. Prints the
//     uploads, the failures grouped by message, and fails when a call went unanswered past the
//     call timeout (a hung client) or failed without a message.
//
//   cluster-load verify --acks FILE --cluster-env DIR/cluster.env
//     Reads test_db.pictures on every node of the cluster that scripts/cluster-sandbox describes
//     (after the node has applied what the cluster committed) and fails unless every acknowledged
//     payload is there exactly once on each node and the nodes hold the same rows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "support/dbx_client.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The payload of upload `id`: the id, then letters and digits that follow from it, `bytes` in
/// all. Text of this kind is stored as its own bytes (ASCII in any ANSI code page).
std::string Payload(const std::string& id, size_t bytes) {
  std::string p = id + "-";
  uint64_t x = std::hash<std::string>{}(id) | 1;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (p.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p += kAlphabet[x % 36];
  }
  p.resize(std::max(bytes, id.size() + 1));
  return p;
}

uint64_t Fnv64(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Options {
  std::string host = "127.0.0.1";
  uint16_t tcp_port = 0;
  uint16_t http_port = 0;
  int tcp_clients = 10;
  int rest_clients = 20;
  int seconds = 60;
  size_t payload_bytes = 1024;
  int call_timeout_s = 30;
  std::string acks;
  std::string cluster_env;
};

/// The nodes of a scripts/cluster-sandbox cluster: NODES, PASSWORD and PORT_<k> from its
/// cluster.env (the password stays off every command line).
std::vector<db::ConnectParams> ClusterNodes(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::vector<db::ConnectParams> nodes;
  const int n = std::stoi(vars.at("NODES"));
  for (int k = 1; k <= n; ++k) {
    db::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = static_cast<unsigned>(std::stoul(vars.at("PORT_" + std::to_string(k))));
    p.password = vars.at("PASSWORD");
    nodes.push_back(p);
  }
  return nodes;
}

/// What all clients share: the acknowledged uploads, the failures by message, the counters.
class Ledger {
 public:
  explicit Ledger(const std::string& path) : out_(path, std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path);
  }
  void Ack(const std::string& id, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << id << ' ' << payload.size() << ' ' << Fnv64(payload) << '\n';
    ++acks_;
  }
  void Fail(const std::string& kind, std::string message) {
    if (message.size() > 160) message.resize(160);
    std::lock_guard<std::mutex> lock(mutex_);
    ++failures_[kind + ": " + message];
    ++failed_;
    if (message.empty()) ++unclear_;
  }
  void Reconnect() { ++reconnects_; }

  /// Prints the summary; false when some failure carried no message.
  bool Report(std::ostream& os, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.flush();
    os << "acknowledged uploads: " << acks_ << " in " << seconds << " s ("
       << static_cast<long>(acks_ / seconds) << " per second)"
       << "\nfailed calls: " << failed_ << "\nnew connections after a failure: " << reconnects_
       << "\n";
    for (const auto& [message, n] : failures_) os << "  " << n << " x " << message << "\n";
    if (unclear_) os << "failures without a message: " << unclear_ << "\n";
    return unclear_ == 0;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
  long acks_ = 0;
  long failed_ = 0;
  long unclear_ = 0;
  std::map<std::string, long> failures_;
  std::atomic<long> reconnects_{0};
};

/// One client's loop. `busy_since` is when its current call began (0 between calls), for the
/// watchdog.
class Client {
 public:
  Client(const Options& o, Ledger& ledger, bool tcp, int number)
      : o_(o), ledger_(ledger), tcp_(tcp), number_(number) {}

  void Run(Clock::time_point until) {
    std::mt19937_64 random(std::random_device{}());
    const std::string prefix = std::string(tcp_ ? "t" : "r") + std::to_string(number_) + "x" +
                               std::to_string(random() % 1000000000) + "n";
    long n = 0;
    bool connected = false;
    bool failed_before = false;
    std::unique_ptr<testing_support::DbxClient> dbx;
    testing_support::DbxCommand hello;
    std::unique_ptr<testing_support::HttpClient> http;
    const auto timeout = std::chrono::seconds(o_.call_timeout_s);
    while (Clock::now() < until) {
      busy_since_ = Clock::now().time_since_epoch().count();
      try {
        if (!connected) {
          if (failed_before) ledger_.Reconnect();
          if (tcp_) {
            dbx = std::make_unique<testing_support::DbxClient>(
                testing_support::TcpChannel(o_.tcp_port, o_.host), timeout);
            dbx->Start();
            hello = dbx->Prepare("TServerMethods1.Hello");
            if (!hello.ok()) {
              ledger_.Fail("TCP prepare", hello.error.name + " " + hello.error.message);
              dbx.reset();
              Pause(until);
              continue;
            }
          } else {
            http = std::make_unique<testing_support::HttpClient>(o_.http_port, o_.host, timeout);
            // Each REST client from a loopback address of its own, as if from a host of its
            // own: the balancer sticks HTTP clients to a process by source address.
            http->set_source("127.0.1." + std::to_string(number_ + 1));
            http->Connect();
          }
          connected = true;
        }
        // A fresh payload for every attempt: a call that failed may still have stored its row
        // (a connection lost at COMMIT), and sending the same bytes again would count twice.
        const std::string id = prefix + std::to_string(++n);
        const std::string payload = Payload(id, o_.payload_bytes);
        if (tcp_) {
          testing_support::DbxResult r = dbx->Execute(hello, {datasnap::Value(Widen(payload))});
          if (r.ok) {
            ledger_.Ack(id, payload);
          } else {
            ledger_.Fail("TCP Hello", r.error.name + " " + r.error.message);
            Pause(until);
          }
        } else {
          testing_support::HttpResponse r =
              http->Request("GET", "/datasnap/rest/TServerMethods1/Hello/" + payload);
          if (r.status == 200 && r.body.find("\"result\"") != std::string::npos) {
            ledger_.Ack(id, payload);
          } else {
            ledger_.Fail("REST Hello HTTP " + std::to_string(r.status), r.body);
            if (r.Header("Connection") == "close") connected = false;
            Pause(until);
          }
        }
      } catch (const std::exception& e) {
        // The connection (or the balancer's backend behind it) went away: a new one next time.
        ledger_.Fail(tcp_ ? "TCP connection" : "REST connection", e.what());
        connected = false;
        failed_before = true;
        dbx.reset();
        http.reset();
        Pause(until);
      }
    }
    busy_since_ = 0;
    if (dbx) {
      try {
        dbx->Disconnect();
      } catch (const std::exception&) {
      }
    }
  }

  /// How long the current call has run; zero between calls.
  std::chrono::seconds Busy() const {
    const int64_t since = busy_since_;
    if (since == 0) return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch() -
                                                            Clock::duration(since));
  }
  bool done() const { return done_; }
  void MarkDone() { done_ = true; }

 private:
  /// After a failure: a short wait, so a client does not spin against a process that is down.
  void Pause(Clock::time_point until) {
    busy_since_ = 0;
    const auto wake = std::min(until, Clock::now() + std::chrono::milliseconds(200));
    std::this_thread::sleep_until(wake);
  }

  const Options& o_;
  Ledger& ledger_;
  bool tcp_;
  int number_;
  std::atomic<int64_t> busy_since_{0};
  std::atomic<bool> done_{false};
};

int RunLoad(const Options& o) {
  Ledger ledger(o.acks);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.tcp_clients; ++i)
    clients.push_back(std::make_unique<Client>(o, ledger, true, i));
  for (int i = 0; i < o.rest_clients; ++i)
    clients.push_back(std::make_unique<Client>(o, ledger, false, i));
  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&c, until] {
      c->Run(until);
      c->MarkDone();
    });
  }
  // Every call has a deadline of its own; a client still busy well past it is hung.
  const auto give_up = until + std::chrono::seconds(o.call_timeout_s * 2 + 10);
  bool hung = false;
  for (;;) {
    bool all_done = true;
    for (auto& c : clients) {
      if (!c->done()) all_done = false;
      if (c->Busy() > std::chrono::seconds(o.call_timeout_s * 2 + 5)) hung = true;
    }
    if (all_done || hung || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - (until - std::chrono::seconds(o.seconds)))
          .count();
  const bool clear = ledger.Report(std::cout, elapsed);
  long not_done = 0;
  for (auto& c : clients) not_done += c->done() ? 0 : 1;
  if (hung || not_done) {
    std::cout << "hung clients: " << not_done << "\n" << std::flush;
    std::_Exit(1);  // the hung threads cannot be joined
  }
  for (auto& t : threads) t.join();
  return clear ? 0 : 1;
}

struct Ack {
  std::string id;
  size_t bytes = 0;
  uint64_t hash = 0;
};

int Verify(const Options& o) {
  std::ifstream in(o.acks);
  if (!in) {
    std::cerr << "cannot read " << o.acks << "\n";
    return 2;
  }
  std::vector<Ack> acks;
  for (Ack a; in >> a.id >> a.bytes >> a.hash;) acks.push_back(a);
  std::cout << "acknowledged uploads to find: " << acks.size() << "\n";
  bool ok = true;
  std::map<int64_t, uint64_t> first_node;  // key → payload hash on the first node
  const std::vector<db::ConnectParams> nodes = ClusterNodes(o.cluster_env);
  for (size_t n = 0; n < nodes.size(); ++n) {
    const db::ConnectParams& p = nodes[n];
    db::Connection c(p);
    // The read waits until the node has applied everything the cluster committed before it.
    db::Table t =
        c.Select("SET STATEMENT wsrep_sync_wait=1 FOR SELECT Primary_key, Picture FROM pictures");
    std::unordered_map<std::string, int> by_payload;
    std::map<int64_t, uint64_t> keys;
    for (const auto& row : t.rows) {
      const auto* key = std::get_if<int64_t>(&row.at(0));
      const auto* picture = std::get_if<std::string>(&row.at(1));
      if (!key) continue;
      if (!keys.emplace(*key, picture ? Fnv64(*picture) : 0).second) {
        std::cout << "node " << n + 1 << ": key " << *key << " twice\n";
        ok = false;
      }
      if (picture) ++by_payload[*picture];
    }
    long missing = 0, doubled = 0;
    for (const Ack& a : acks) {
      const std::string payload = Payload(a.id, a.bytes);
      if (Fnv64(payload) != a.hash) {
        std::cout << "acks file: upload " << a.id << " does not match its hash\n";
        ok = false;
        continue;
      }
      auto it = by_payload.find(payload);
      const int count = it == by_payload.end() ? 0 : it->second;
      if (count == 0) {
        if (++missing <= 5) std::cout << "node " << n + 1 << ": upload " << a.id << " missing\n";
      } else if (count > 1) {
        if (++doubled <= 5)
          std::cout << "node " << n + 1 << ": upload " << a.id << " stored " << count << " times\n";
      }
    }
    std::cout << "node " << n + 1 << " (" << p.host << ":" << p.port << "): " << t.rows.size()
              << " rows, " << missing << " acknowledged uploads missing, " << doubled
              << " stored more than once\n";
    if (missing || doubled) ok = false;
    if (n == 0) {
      first_node = std::move(keys);
    } else if (keys != first_node) {
      std::cout << "node " << n + 1 << " holds other rows than node 1\n";
      ok = false;
    }
  }
  std::cout << (ok ? "verify: ok\n" : "verify: FAILED\n");
  return ok ? 0 : 1;
}

[[noreturn]] void Usage() {
  std::cerr << "usage: cluster-load run --tcp-port P --http-port P [--host H] [--tcp-clients N]"
               " [--rest-clients N] [--seconds N] [--payload-bytes N] [--call-timeout S]"
               " --acks FILE\n"
               "       cluster-load verify --acks FILE --cluster-env FILE\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage();
  const std::string mode = argv[1];
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--tcp-port")
      o.tcp_port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "--http-port")
      o.http_port = static_cast<uint16_t>(std::stoi(v));
    else if (a == "--tcp-clients")
      o.tcp_clients = std::stoi(v);
    else if (a == "--rest-clients")
      o.rest_clients = std::stoi(v);
    else if (a == "--seconds")
      o.seconds = std::stoi(v);
    else if (a == "--payload-bytes")
      o.payload_bytes = std::stoul(v);
    else if (a == "--call-timeout")
      o.call_timeout_s = std::stoi(v);
    else if (a == "--acks")
      o.acks = v;
    else if (a == "--cluster-env")
      o.cluster_env = v;
    else
      Usage();
  }
  if (o.acks.empty()) Usage();
  try {
    if (mode == "run") {
      if (o.tcp_port == 0 || o.http_port == 0) Usage();
      return RunLoad(o);
    }
    if (mode == "verify") {
      if (o.cluster_env.empty()) Usage();
      return Verify(o);
    }
  } catch (const std::exception& e) {
    std::cerr << "cluster-load: " << e.what() << "\n";
    return 1;
  }
  Usage();
}
