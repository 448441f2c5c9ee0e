#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "db_work.h"
#include "load_runner.h"

namespace bench {

/// What the storing scenarios send: Hello's text over TCP/IP, its REST target, and the upload's
/// size.
inline const std::u16string kHelloText = u"Hello, Vornhold";
inline constexpr char kHelloTarget[] = "/datasnap/rest/TServerMethods1/Hello/abc";
inline constexpr size_t kUploadBytes = 100 * 1024;

/// Where everything the bench starts lives, and how long it may run.
struct Setup {
  std::string self;         ///< this program, for baselines in processes of their own
  std::string program;      ///< build-bench/bin/vornhold
  std::string beast;        ///< the minimal Beast server
  std::string middle;       ///< the minimal middle server (middle_baseline); empty for none
  std::string codec_bench;  ///< the microbenchmarks
  std::string sandbox;      ///< the sandbox MariaDB's directory
  std::string work;         ///< logs and settings of this run
  std::string analysis;     ///< hand-written notes added to the report (may be missing)
  std::string out;          ///< the report to write
  /// Comma-separated prefixes of the steps to run ("1 TCP", "4 "); empty for all.
  std::string only;
  /// Scales every count and time limit; 1 is the full run.
  double scale = 1.0;
  /// A report whose hostile-clients section (and analysis) this run replaces; empty for none.
  std::string update;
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
  /// A second baseline, measured in the same alternation; empty when there is none.
  std::string baseline2;
  Stats base2;
  double target2 = 0;
  /// Storing scenarios: the successful calls and the rows they left, summed over the slices.
  bool storing = false;
  uint64_t acknowledged = 0;
  long long stored = 0;
  /// Uploads through the process-wide accumulator from several clients at once: a store finds
  /// whatever the accumulator holds, several clients' pieces or none (when another client's
  /// ZeroGlobalBuffer came between this one's piece and its store), so rows may be fewer than
  /// acknowledged calls but never more, and every row must hold whole pieces.
  bool accumulated = false;
  /// Rows of an accumulated run that do not hold a whole number of pieces (0 when correct).
  long long torn = 0;
  /// Bytes the rows of an accumulated run hold, summed over the slices: its rows are larger
  /// than one upload's, so calls and rows alone understate what it stores.
  long long stored_bytes = 0;
  /// Bytes each baseline call stores.
  long long call_bytes = 0;
  /// A third baseline, the minimal middle server; empty when there is none.
  std::string baseline3;
  Stats base3;
  double target3 = 0;
  /// Each alternation's ratio of the program's rate to each baseline's, in order.
  std::vector<double> ratios, ratios2, ratios3;
};

/// One table size of the cost-against-table-size scenario.
struct SizePoint {
  long long rows = 0;
  size_t row_bytes = 0;
  Comparison rest;  ///< REST `Hello` on a kept connection
  Comparison tcp;   ///< a new TCP/IP connection: handshake, prepare, first `Hello`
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

/// One attack of the hostile-clients scenario.
struct HostileRow {
  std::string attack;
  std::string sent;     ///< what the attacker did, with its counts
  std::string outcome;  ///< what the attacker got back
  long rss_before_kb = 0, peak_kb = 0, rss_after_kb = 0;
  /// True when the attack was stopped at the bench's memory ceiling.
  bool ceiling = false;
  /// What the program may grow by during the attack, as its settings state it (0: not stated).
  long stated_kb = 0;
  Stats calls;  ///< the well-behaved clients' calls during the attack
  double max_us = 0;
  bool alive = false;
  std::string answering;  ///< "yes", or what a new client's Hello got
};

/// The rows the hostile-clients scenario's acknowledged calls left.
struct HostileCheck {
  bool done = false;
  uint64_t acknowledged = 0, present_once = 0, missing = 0, doubled = 0;
  uint64_t failed = 0, failed_stored = 0;
  long long rows = 0;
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
  /// Starts the program afresh; `extra_settings` are lines added to its settings file.
  void StartProgram(const std::string& extra_settings = "");
  bool Selected(const std::string& step) const;
  /// Restarts the program when it has died, noting the crash against `scenario`.
  void CheckProgram(const std::string& scenario);
  uint64_t Count(uint64_t n) const;
  /// One slice's limits for a comparison whose whole runs get `ops` and `seconds`.
  Limits Slice(uint64_t ops, double seconds, uint64_t per_worker = 0) const;
  void Alternate(Comparison& c, const std::function<Stats(int)>& program,
                 const std::function<Stats(int, const Stats&)>& baseline,
                 const std::function<Stats(int, const Stats&)>& baseline2 = nullptr,
                 const std::function<Stats(int, const Stats&)>& baseline3 = nullptr);
  /// The middle-server baseline at `connections` connections storing `payload`, its keys
  /// distinct as the other baselines' are (client i from i * stride + 1).
  Stats RunMiddle(int connections, const Limits& limits, const std::string& payload, int stride);
  /// Counts one slice's successful storing calls and the rows they left, and notes a slice
  /// where they differ (for accumulated uploads: more rows than calls, or torn rows).
  void CheckStored(Comparison& c, uint64_t calls, long long stored, long long torn = 0);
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
  /// `connections` clients storing into one table at once, over TCP/IP or REST, each call a
  /// `Hello` or a 100 KiB upload through the accumulator. `per_client`: uploads on a program
  /// whose accumulators are each client's ([uploads] accumulators = client), each client sending
  /// bytes of its own, and every row checked to be exactly one client's upload.
  void Concurrent(bool rest, bool upload, int connections, bool per_client = false);
  /// Runs `scenario` on a program started with [uploads] accumulators = client, then starts the
  /// usual one again.
  void PerClient(const std::function<void()>& scenario);
  /// After a run with accumulators per client: counts in `c` (and notes) the rows that are not
  /// exactly one client's upload (`pieces[i]` is client i's), and the difference between each
  /// client's rows and the uploads it was told were stored.
  void CheckEachClientsRows(Comparison& c, const std::vector<std::string>& pieces,
                            const std::vector<std::atomic<long long>>& acknowledged);
  /// REST `Hello` and a new TCP/IP connection's first `Hello` on tables of 0, 1 and 4 GiB.
  void TableSize();
  /// One attack after another, each on a fresh program, with well-behaved clients calling.
  void Hostile();
  std::string HostileSection() const;
  /// Replaces the hostile-clients section (and the analysis) of setup_.update.
  void UpdateResults() const;
  void Micro();
  void WriteReport() const;

  Setup setup_;
  DbParams db_;
  std::unique_ptr<DbConn> admin_;
  std::unique_ptr<ChildProcess> program_;
  uint16_t tcp_port_ = 0, http_port_ = 0, admin_port_ = 0;
  std::unique_ptr<ChildProcess> beast_;
  uint16_t beast_port_ = 0;
  std::unique_ptr<ChildProcess> middle_;
  uint16_t middle_port_ = 0;

  /// True while NoLogFlush runs a scenario.
  bool no_flush_ = false;
  /// The program's [uploads] accumulators: "process" (the default) or "client".
  std::string accumulators_ = "process";
  std::vector<Comparison> comparisons_;
  std::vector<Comparison> curve_;
  std::vector<SizePoint> sizes_;
  std::vector<MemoryRun> memory_;
  std::vector<MicroResult> micro_;
  std::vector<HostileRow> hostile_;
  HostileCheck hostile_check_;
  std::vector<std::string> hostile_notes_;
  std::vector<std::string> notes_;
  std::string started_at_;
  std::string load_start_, load_end_;
  long rss_start_kb_ = 0, rss_end_kb_ = 0;
  double total_seconds_ = 0;
};

}  // namespace bench
