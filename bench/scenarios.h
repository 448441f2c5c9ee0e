#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "db_work.h"
#include "load_runner.h"

namespace bench {

/// Where everything the bench starts lives, and how long it may run.
struct Setup {
  std::string self;         ///< this program, for baselines in processes of their own
  std::string program;      ///< build-bench/bin/vornhold
  std::string beast;        ///< the minimal Beast server
  std::string codec_bench;  ///< the microbenchmarks
  std::string sandbox;      ///< the sandbox MariaDB's directory
  std::string work;         ///< logs and settings of this run
  std::string analysis;     ///< hand-written notes added to the report (may be missing)
  std::string out;          ///< the report to write
  /// Comma-separated prefixes of the steps to run ("1 TCP", "4 "); empty for all.
  std::string only;
  /// Scales every count and time limit; 1 is the full run.
  double scale = 1.0;
};

/// One scenario measured on the program and on its baseline in the same run.
struct Comparison {
  std::string id;
  std::string title;
  std::string baseline;
  Stats program;
  Stats base;
  /// Smallest acceptable program/baseline rate ratio; 0 when the scenario has no target.
  double target = 0;
};

/// Resident memory of the program after a number of requests.
struct MemoryPoint {
  uint64_t requests = 0;
  long rss_kb = 0;
};

struct MemoryRun {
  std::string title;
  std::vector<MemoryPoint> points;
  uint64_t errors = 0;
  double rate = 0;
  uint64_t planned = 0;  ///< requests the run aimed at
};

struct MicroResult {
  std::string name;
  double ns_per_op = 0;
  std::string throughput;
};

/// The whole measured run: every scenario in order, then the report.
class Bench {
 public:
  explicit Bench(Setup setup);
  ~Bench();
  int Run();

 private:
  /// Starts the program (again, after a crash) and waits for both ports.
  void StartProgram();
  bool Selected(const std::string& step) const;
  /// Restarts the program when it has died, noting the crash against `scenario`.
  void CheckProgram(const std::string& scenario);
  uint64_t Count(uint64_t n) const;
  /// One slice's limits for a comparison whose whole runs get `ops` and `seconds`.
  Limits Slice(uint64_t ops, double seconds, uint64_t per_worker = 0) const;
  void Alternate(Comparison& c, const std::function<Stats(int)>& program,
                 const std::function<Stats(int, const Stats&)>& baseline);
  /// Notes a scenario whose successful storing calls did not all leave a row.
  void CheckStored(const std::string& title, uint64_t calls, long long stored);
  std::chrono::milliseconds Time(double seconds) const;

  /// Runs `scenario` with InnoDB writing and flushing its log once a second instead of at every
  /// COMMIT (innodb_flush_log_at_trx_commit = 0).
  void NoLogFlush(const std::function<void()>& scenario);
  /// Sets the id, and for a run without log flush marks the title and drops the target.
  void Label(Comparison& c, const std::string& id) const;
  void WarmUp();
  void TcpHello(int connections);
  void TcpUpload();
  void RestHello(int rows, size_t row_bytes);
  void PlatformName(int connections);
  void Memory();
  void InstanceCurve();
  void Micro();
  void WriteReport() const;

  Setup setup_;
  DbParams db_;
  std::unique_ptr<DbConn> admin_;
  std::unique_ptr<ChildProcess> program_;
  uint16_t tcp_port_ = 0, http_port_ = 0;
  std::unique_ptr<ChildProcess> beast_;
  uint16_t beast_port_ = 0;

  /// True while NoLogFlush runs a scenario.
  bool no_flush_ = false;
  std::vector<Comparison> comparisons_;
  std::vector<Comparison> curve_;
  std::vector<MemoryRun> memory_;
  std::vector<MicroResult> micro_;
  std::vector<std::string> notes_;
  std::string started_at_;
  std::string load_start_, load_end_;
  long rss_start_kb_ = 0, rss_end_kb_ = 0;
  double total_seconds_ = 0;
};

}  // namespace bench
