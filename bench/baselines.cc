/*
 * Measures one kind of database load in a fresh copy of the bench program and carries the figures
 * back as text. RunBaseline turns a plan into arguments, starts the program through RunCaptured
 * and parses its stdout; BaselineMain, in the child, rebuilds the plan by position, drives RunLoad
 * and prints the stats. The two are the ends of one private format, so the argument order, the
 * kind names and the order of the printed figures must change on both sides together.
 */
#include "baselines.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace bench {
namespace {

// These words are how a kind crosses to the child, so each needs its twin in KindFrom, which
// throws on a word it does not know.
const char* KindName(BaselineKind k) {
  switch (k) {
    case BaselineKind::kInsert:
      return "insert";
    case BaselineKind::kAutocommit:
      return "autocommit";
    case BaselineKind::kConnectInsert:
      return "connect";
    case BaselineKind::kRestCall:
      return "rest";
    case BaselineKind::kInstance:
      return "instance";
  }
  return "?";
}

BaselineKind KindFrom(const std::string& s) {
  if (s == "insert") return BaselineKind::kInsert;
  if (s == "autocommit") return BaselineKind::kAutocommit;
  if (s == "connect") return BaselineKind::kConnectInsert;
  if (s == "rest") return BaselineKind::kRestCall;
  if (s == "instance") return BaselineKind::kInstance;
  throw std::runtime_error("unknown baseline " + s);
}

/// Payload bytes travel as hex on the command line: they may hold any byte.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, because a negative char would give a negative index: 0xE9 picks d[14] and
  // d[9], "e9".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverses Hex two digits at a time, "e9" giving the byte 0xE9. A lone digit at the end is
// dropped, and a pair that does not start as a number makes stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

Stats RunBaseline(const std::string& self, const std::string& sandbox, const BaselinePlan& plan) {
  // Large payloads are made again on the other side rather than spelled out in hex.
  const bool generated = plan.payload.size() > 256 && plan.payload == Payload(plan.payload.size());
  // BaselineMain gets these without the first two: the sandbox is its a[0], the payload its a[8].
  std::vector<std::string> argv{
      self,
      "baseline",
      sandbox,
      KindName(plan.kind),
      std::to_string(plan.clients),
      std::to_string(plan.limits.max_ops),
      std::to_string(plan.limits.max_time.count()),
      std::to_string(plan.limits.max_ops_per_worker),
      std::to_string(plan.key_stride),
      std::to_string(plan.key_base),
      generated ? "gen:" + std::to_string(plan.payload.size()) : "hex:" + Hex(plan.payload)};
  // The margin covers what the child does outside the timed load, such as connecting and printing.
  // The cast drops part of a second: 1.5 s gives 121 s.
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(plan.limits.max_time) +
                       std::chrono::seconds(120);
  std::istringstream in(RunCaptured(argv, timeout));
  Stats s;
  unsigned long long ops = 0, errors = 0;
  in >> ops >> errors >> s.seconds >> s.p50_us >> s.p99_us >> s.peak_rss_kb;
  if (!in) throw std::runtime_error("baseline printed no stats");
  s.ops = ops;
  s.errors = errors;
  // The first getline only eats the newline that >> left behind the figures; the second reads the
  // error line, which is empty when there was no error.
  std::getline(in, s.first_error);
  std::getline(in, s.first_error);
  s.latencies_us.reserve(s.ops);
  for (uint32_t us; in >> us;) s.latencies_us.push_back(us);
  Summarize(s);
  return s;
}

int BaselineMain(const std::vector<std::string>& a) {
  if (a.size() != 9) {
    std::fprintf(stderr, "baseline: wrong arguments\n");
    return 2;
  }
  const DbParams db = DbParams::FromSandbox(a[0]);
  BaselinePlan plan;
  plan.kind = KindFrom(a[1]);
  plan.clients = std::stoi(a[2]);
  plan.limits.max_ops = std::stoull(a[3]);
  plan.limits.max_time = std::chrono::milliseconds(std::stoll(a[4]));
  plan.limits.max_ops_per_worker = std::stoull(a[5]);
  plan.key_stride = std::stoi(a[6]);
  plan.key_base = std::stoi(a[7]);
  const std::string& p = a[8];
  // Both prefixes are four characters long, so substr(4) leaves the size or the digits:
  // "gen:10240" calls Payload(10240), "hex:e9" gives one byte.
  plan.payload = p.rfind("gen:", 0) == 0 ? Payload(std::stoull(p.substr(4))) : Unhex(p.substr(4));

  // The lambda makes client i's operation. Connection and key counter sit in shared_ptrs, so
  // copies of an operation go on using the same ones; db and plan are held by reference and
  // outlive the run.
  Stats s = RunLoad(plan.clients, plan.limits, [&](int i) -> Operation {
    switch (plan.kind) {
      case BaselineKind::kInsert: {
        auto conn = std::make_shared<DbConn>(db);
        // With key_base 0 and key_stride 1000, client 2 starts at 2001 and may store 1000 rows
        // before it reaches client 3's first key, 3001.
        auto next = std::make_shared<int32_t>(plan.key_base + i * plan.key_stride + 1);
        return [conn, next, &plan] { conn->InsertCommit((*next)++, plan.payload); };
      }
      case BaselineKind::kAutocommit: {
        auto conn = std::make_shared<DbConn>(db);
        auto next = std::make_shared<int32_t>(plan.key_base + i * plan.key_stride + 1);
        return [conn, next, &plan] { conn->Insert((*next)++, plan.payload); };
      }
      case BaselineKind::kConnectInsert: {
        auto next = std::make_shared<int32_t>(plan.key_base + i * plan.key_stride + 1);
        return [next, &db, &plan] {
          DbConn conn(db);
          conn.InsertCommit((*next)++, plan.payload);
        };
      }
      case BaselineKind::kRestCall:
        return [&db, &plan] {
          DbConn conn(db);
          // The row count gives the next key, 501 after 500 rows, which is free as long as the
          // table's keys run from 1 without gaps.
          const size_t rows = conn.ReadWholeTable();
          conn.InsertCommit(static_cast<int32_t>(rows + 1), plan.payload);
        };
      case BaselineKind::kInstance: {
        // One read before the clock starts, so that this fresh process's heap is as warm as
        // the program's.
        DbConn(db).ReadWholeTable();
        return [&db] {
          DbConn conn(db);
          conn.ReadWholeTable();
        };
      }
    }
    return nullptr;
  });
  // Read after the load and before printing; the peak counts from the start of this process, not
  // of the load.
  s.peak_rss_kb = StatusKb(getpid(), "VmHWM");
  // The parent reads the error as exactly one line. A line break inside it would put text where
  // the latencies are expected and end that loop early.
  for (char& ch : s.first_error) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  std::printf("%llu %llu %.6f %.1f %.1f %ld\n%s\n", static_cast<unsigned long long>(s.ops),
              static_cast<unsigned long long>(s.errors), s.seconds, s.p50_us, s.p99_us,
              s.peak_rss_kb, s.first_error.c_str());
  for (uint32_t us : s.latencies_us) std::printf("%u\n", us);
  return 0;
}

}  // namespace bench
