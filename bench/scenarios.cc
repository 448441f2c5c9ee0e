/*
 * Runs the benchmark scenarios one after another against a program it starts itself and writes the
 * results as a Markdown report. Run starts the program and walks a table of steps; most steps
 * build a Comparison, hand it to Alternate, which measures program and baselines in turn, and
 * store it for WriteReport. The scenarios share one program process, one admin connection and one
 * `pictures` table, so each prepares the table before it measures. Ports, the accumulator mode and
 * the no-flush flag are members that later steps read, so a step that changes them must put them
 * back.
 */
#include "scenarios.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "baselines.h"
#include "clients.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

/// Slices each side of a comparison is measured in, alternating with the other side; each
/// ratio reported is the median of the slices' ratios.
constexpr int kRounds = 3;

/// "1 connection", "4 connections".
std::string Connections(int n) {
  // WriteReport finds comparisons by searching their titles for this wording, for example " 4
  // connections,", so a change here must be made there too.
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}
constexpr char kPlatformTarget[] = "/datasnap/rest/DSAdmin/GetPlatformName/";
// This call makes and releases a module instance but stores nothing, so the table stays the same
// from call to call. Memory and InstanceCurve rely on that: they do not refill the table between
// slices.
constexpr char kApplyTarget[] = "/datasnap/rest/TServerMethods1/ApplyUpdates/";

/// A table size scaled like every count, at least one row.
/// " × 1 MiB" or " × 1 byte": what each row of a scenario 8 table holds.
std::string RowSize(const SizePoint& p) { return p.row_bytes == 1 ? " × 1 byte" : " × 1 MiB"; }

// Rounds to the nearest row and never gives 0: 1,000 rows at scale 0.0001 would round to 0 and
// become 1. The lower bound matters because the report takes a size of 0 rows to be the empty
// table that the others are compared with.
long long ScaledRows(long long rows, double scale) {
  return std::max<long long>(1, std::llround(rows * scale));
}

// A file that cannot be opened gives an empty string, not an error. WriteReport depends on this
// for the optional analysis notes and for a report that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Walks back one newline per line wanted and returns what follows the last one found. The search
// starts two characters before the current position, which steps over the newline that ends the
// text: for "a\nb\n" and n = 1 it starts at index 2, finds the newline at index 1 and returns
// "b\n". A text with fewer lines than asked for comes back whole.
std::string LastLines(const std::string& text, int n) {
  size_t pos = text.size();
  while (n-- > 0 && pos > 0) {
    // With pos at 1 the unsigned subtraction wraps to a huge number; the comparison with the size
    // catches that and searches from index 0 instead.
    pos = text.rfind('\n', pos - 2 < text.size() ? pos - 2 : 0);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

/// Thousands separated by a thin space would not survive every viewer; commas do.
std::string Grouped(double v) {
  // Digits are taken from the right, and a comma goes in before every third one: 1234567 becomes
  // "1,234,567". The test for the minus sign keeps -123 from turning into "-,123".
  std::string digits = std::to_string(static_cast<long long>(std::llround(v)));
  std::string out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n && n % 3 == 0 && *it != '-') out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

// Takes microseconds and prints milliseconds, with two decimals below 10 ms and one from there on:
// 9500 gives "9.50" and 12340 gives "12.3".
std::string Ms(double us) { return Fixed(us / 1000.0, us < 10000 ? 2 : 1); }
// Takes kB, as /proc reports memory, so 1536 gives "1.5". Zero or less is taken as no reading and
// prints "n/a".
std::string MiB(long kb) { return kb > 0 ? Fixed(kb / 1024.0, 1) : "n/a"; }

std::string Ratio(double a, double b) { return b > 0 ? Fixed(a / b, 2) : "n/a"; }

// Takes its vector by value because it sorts it, and the callers' ratios must stay in slice order.
// An even count averages the two middle values; an empty vector gives 0, which reads as a missed
// target in a verdict with a positive target.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

/// The median of the alternations' ratios with their spread: "0.91 (0.88–0.95)".
std::string MedianRatio(const std::vector<double>& v) {
  if (v.empty()) return "n/a";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return Fixed(Median(v), 2) + " (" + Fixed(*lo, 2) + "–" + Fixed(*hi, 2) + ")";
}

// A baseline slice that completed nothing gives 0 instead of a division by zero. That 0 still
// enters the median and shows as the low end of the spread in MedianRatio.
double SliceRatio(const Stats& program, const Stats& base) {
  return base.rate() > 0 ? program.rate() / base.rate() : 0;
}

std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // The value follows the colon and one space, hence the 2.
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

/// The 1-, 5- and 15-minute load averages as the kernel tells them.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " / " + five + " / " + fifteen;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return buf;
}

}  // namespace

// The argument is moved into setup_ first, so the body must read setup_ and not the emptied
// parameter. db_ has to be filled before admin_ connects with it. This one admin connection
// prepares and checks the tables for all scenarios, outside the measured calls.
Bench::Bench(Setup setup) : setup_(std::move(setup)) {
  db_ = DbParams::FromSandbox(setup_.sandbox);
  admin_ = std::make_unique<DbConn>(db_);
}

Bench::~Bench() = default;

// Scales a call count, dropping the fraction, and never goes below 2: 500 at scale 0.001 would be
// 0 and becomes 2.
uint64_t Bench::Count(uint64_t n) const {
  return std::max<uint64_t>(2, static_cast<uint64_t>(n * setup_.scale));
}

// Scales a duration but keeps it at 500 ms or more: 3 seconds at scale 0.1 would be 300 ms and
// becomes 500. Slice passes a third of a scenario's time through here, so the lower limit holds
// for each slice and not for the whole scenario.
std::chrono::milliseconds Bench::Time(double seconds) const {
  return std::chrono::milliseconds(
      std::max<long long>(500, std::llround(seconds * 1000 * setup_.scale)));
}

// Picks fresh ports, writes a settings file from the sandbox's own settings plus the sections the
// bench needs, starts the program and waits until both its TCP and HTTP ports answer. The
// accumulator mode comes from accumulators_, so PerClient must set that before it calls this. On
// return the port members name the new process, and clients built from older values would miss it.
void Bench::StartProgram(const std::string& extra_settings) {
  // A port found free may be taken before the program binds it (other processes share the
  // machine, and an attack leaves thousands of sockets behind): then it starts again on others.
  for (int attempt = 1;; ++attempt) {
    tcp_port_ = FreePort();
    http_port_ = FreePort();
    admin_port_ = FreePort();
    const std::string conf = setup_.work + "/vornhold.conf";
    {
      // The inner block closes the stream at its end, so the settings are completely written
      // before the program is started and reads them.
      std::ofstream f(conf);
      f << ReadFile(setup_.sandbox + "/vornhold.conf") << "[server]\ntcp_port = " << tcp_port_
        << "\nhttp_port = " << http_port_ << "\n[uploads]\naccumulators = " << accumulators_
        << "\n[admin]\nport = " << admin_port_ << "\n"
        << extra_settings;
    }
    ::chmod(conf.c_str(), 0600);
    // The counter is shared by all starts, retries and restarts included, so a new process does
    // not overwrite the log of one that ended earlier.
    static int starts = 0;
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{setup_.program},
        Environment{{"VORNHOLD_SETTINGS", conf}, {"QT_QPA_PLATFORM", "offscreen"}},
        setup_.work + "/vornhold-" + std::to_string(++starts) + ".log");
    if (WaitForPort(*program_, tcp_port_, std::chrono::seconds(30)) &&
        WaitForPort(*program_, http_port_, std::chrono::seconds(10))) {
      return;
    }
    // Only a process that has exited is retried, since a port taken by someone else ends it. One
    // that is alive but not listening would gain nothing from other ports, so it fails at once, as
    // does the third attempt.
    if (program_->Alive() || attempt == 3) {
      throw std::runtime_error("the program did not start; see " + setup_.work);
    }
  }
}

// `only` is a comma-separated list of prefixes of step names, and an empty list selects
// everything. "1" picks both the "1 TCP Hello" and the "1b" steps, while "1 " with the space
// leaves "1b" out. The warm-up always runs, because the steps after it count on a settled database
// and program. A prefix cannot contain a comma, as the list is split there.
bool Bench::Selected(const std::string& step) const {
  if (setup_.only.empty() || step.rfind("warm-up", 0) == 0) return true;
  std::istringstream list(setup_.only);
  for (std::string prefix; std::getline(list, prefix, ',');) {
    if (!prefix.empty() && step.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Returns at once while the program lives. Otherwise it records the death as a note for the report
// and starts the program again, so that one crash costs a slice and not the rest of the run.
// Alternate calls it after every round and Run after every step.
void Bench::CheckProgram(const std::string& scenario) {
  if (program_->Alive()) return;
  const std::string log = ReadFile(setup_.work + "/vornhold-1.log");
  notes_.push_back("The program ended during \"" + scenario + "\" (exit " +
                   std::to_string(program_->exit_status()) + "); it was started again. Its log " +
                   "ended with:\n\n```\n" + LastLines(log, 8) + "\n```");
  std::fprintf(stderr, "  !! the program died (exit %d); restarting\n", program_->exit_status());
  // The new process listens on new ports. The scenarios read the port members when they build a
  // client, so the next slice reaches it without further care. The accumulator mode in force is
  // written into the new settings as well.
  StartProgram();
}

// Starts the program, runs the selected steps in table order, stops the helper servers and the
// program, then writes the report. A step that throws becomes a note and the next one goes on; a
// failure to start or restart the program is not caught here and ends the run without a report.
int Bench::Run() {
  started_at_ = Now();
  load_start_ = LoadAverage();
  const auto t0 = Clock::now();
  StartProgram();
  std::fprintf(stderr, "bench: program pid %d, tcp %u, http %u; sandbox MariaDB on %u\n",
               program_->pid(), tcp_port_, http_port_, db_.port);

  // Light scenarios first: the heap the program keeps after a heavy one (glibc returns little
  // of it) would otherwise count in every later peak.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"warm-up (not reported)", [&] { WarmUp(); }},
      {"1 TCP Hello x1", [&] { TcpHello(1); }},
      {"1 TCP Hello x4", [&] { TcpHello(4); }},
      {"1 TCP Hello x10", [&] { TcpHello(10); }},
      {"4 GetPlatformName x1", [&] { PlatformName(1); }},
      {"4 GetPlatformName x50", [&] { PlatformName(50); }},
      {"4 GetPlatformName x100", [&] { PlatformName(100); }},
      {"5 memory", [&] { Memory(); }},
      {"3 REST Hello empty", [&] { RestHello(0, 0); }},
      {"3 REST Hello 1000 rows", [&] { RestHello(1000, 10240); }},
      {"2 TCP upload", [&] { TcpUpload(); }},
      // With a disk write and flush per COMMIT the disk sets every storing call's pace; without
      // them the database costs only CPU, and what the program adds shows.
      {"1b TCP Hello x1, no log flush", [&] { NoLogFlush([&] { TcpHello(1); }); }},
      {"2b TCP upload, no log flush", [&] { NoLogFlush([&] { TcpUpload(); }); }},
      {"3b REST Hello empty, no log flush", [&] { NoLogFlush([&] { RestHello(0, 0); }); }},
      {"6 instance curve", [&] { InstanceCurve(); }},
      // Many clients on one table, then tables of gigabytes: the heaviest steps come last.
      {"7 TCP Hello x10, one table", [&] { Concurrent(false, false, 10); }},
      {"7 TCP upload x10, one table", [&] { Concurrent(false, true, 10); }},
      {"7 REST Hello x100, one table", [&] { Concurrent(true, false, 100); }},
      {"7 REST upload x100, one table", [&] { Concurrent(true, true, 100); }},
      {"7c TCP upload x10, one table, accumulators per client",
       [&] { PerClient([&] { Concurrent(false, true, 10, true); }); }},
      {"7c REST upload x100, one table, accumulators per client",
       [&] { PerClient([&] { Concurrent(true, true, 100, true); }); }},
      {"8 table size", [&] { TableSize(); }},
      {"9 hostile clients", [&] { Hostile(); }},
      {"codec microbenchmarks", [&] { Micro(); }},
  };

  for (const auto& [name, step] : steps) {
    if (!Selected(name)) continue;
    std::fprintf(stderr, "bench: %s\n", name);
    try {
      step();
      // Zero means not yet taken, so the reading is made once, after the first step that finishes.
      // That is normally the warm-up, which is what the report calls it.
      if (rss_start_kb_ == 0) rss_start_kb_ = StatusKb(program_->pid(), "VmRSS");
    } catch (const std::exception& e) {
      notes_.push_back(std::string("Scenario \"") + name + "\" could not be measured: " + e.what());
      std::fprintf(stderr, "  !! %s\n", e.what());
    }
    // Stands outside the try block so that it also runs after a step that threw, since a dead
    // program is a likely cause of the exception.
    CheckProgram(name);
  }
  // Has to be read before the program is stopped, because a process that has exited has no
  // resident memory left to read.
  rss_end_kb_ = StatusKb(program_->pid(), "VmRSS");
  load_end_ = LoadAverage();
  if (beast_) beast_->Stop(SIGTERM, std::chrono::seconds(5));
  if (middle_) middle_->Stop(SIGTERM, std::chrono::seconds(5));
  // The stop comes before WriteReport so that an exit code other than 0 still makes it into the
  // notes.
  const int exit_code = program_->Stop(SIGTERM, std::chrono::seconds(30));
  if (exit_code != 0) {
    notes_.push_back("The program's exit code after SIGTERM at the end was " +
                     std::to_string(exit_code) + " (0 expected).");
  }
  total_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
  WriteReport();
  std::fprintf(stderr, "bench: wrote %s (%.0f s)\n", setup_.out.c_str(), total_seconds_);
  if (!setup_.update.empty()) {
    // The section in the other report is replaced only when scenario 9 ran to its end in this run.
    // If `only` left it out or it failed, the older figures stay.
    if (hostile_check_.done) {
      UpdateResults();
      std::fprintf(stderr, "bench: replaced the hostile-clients section of %s\n",
                   setup_.update.c_str());
    } else {
      std::fprintf(stderr, "bench: scenario 9 did not run; %s left as it was\n",
                   setup_.update.c_str());
    }
  }
  // Missed targets, call errors and scenarios that could not be measured do not change this
  // result; they show in the report alone.
  return 0;
}

// Runs a scenario with the server's log setting at 0, where InnoDB writes and flushes its log
// about once a second instead of at each COMMIT. The setting is global to the server, so it
// applies to the program's open connections and to the baselines alike. It goes back to 1, the
// value the sandbox is expected to run with, whether the scenario returns or throws; otherwise
// every later scenario would be measured without flushes.
void Bench::NoLogFlush(const std::function<void()>& scenario) {
  admin_->Query("SET GLOBAL innodb_flush_log_at_trx_commit = 0");
  no_flush_ = true;
  try {
    scenario();
  } catch (...) {
    // Cleared before the query, so that the flag is down even if the server refuses the statement.
    no_flush_ = false;
    admin_->Query("SET GLOBAL innodb_flush_log_at_trx_commit = 1");
    throw;
  }
  no_flush_ = false;
  admin_->Query("SET GLOBAL innodb_flush_log_at_trx_commit = 1");
}

// Marks a comparison measured without log flushes: its id gets a "b" and its first two targets
// drop to 0. Call it once title and targets are set, because it appends to the one and overwrites
// the others. target3 is left alone, so callers that use it clear it themselves. The changed id
// also keeps such runs out of the Targets section, which looks for exact ids such as "1".
void Bench::Label(Comparison& c, const std::string& id) const {
  c.id = no_flush_ ? id + "b" : id;
  if (no_flush_) {
    c.title += "; no log write at COMMIT";
    c.target = 0;
    c.target2 = 0;
  }
}

void Bench::WarmUp() {
  // A fresh sandbox is still settling (InnoDB's first writes, cold caches), and so is the
  // program; neither should be measured like that.
  ResetTable(*admin_);
  // Two workers share the load: the first exercises the storing TCP path, the second the REST path
  // that touches no table.
  RunLoad(2, Limits{Count(2000), 0, Time(3)}, [&](int i) -> Operation {
    if (i == 0) {
      auto client = std::make_shared<TcpHelloClient>(tcp_port_, kHelloText);
      return [client] { client->Call(); };
    }
    auto rest = std::make_shared<RestClient>(http_port_);
    return [rest] { rest->Get(kPlatformTarget); };
  });
  ResetTable(*admin_);
  RunBaseline(setup_.self, setup_.sandbox,
              BaselinePlan{BaselineKind::kInsert, 1, Limits{Count(2000), 0, Time(2)}, "warm", 0});
  ResetTable(*admin_);
}

/// Measures the program and its baseline in alternating slices, so that a change in the
/// machine's background load during the run falls on both alike. `baseline` gets the program's
/// slice, for baselines that repeat its exact count.
void Bench::Alternate(Comparison& c, const std::function<Stats(int)>& program,
                      const std::function<Stats(int, const Stats&)>& baseline,
                      const std::function<Stats(int, const Stats&)>& baseline2,
                      const std::function<Stats(int, const Stats&)>& baseline3) {
  // Each round runs the program first and then each baseline given, and takes the ratio within
  // that round. With program rates of 90, 80 and 100 against a steady 100 the ratios are 0.90,
  // 0.80 and 1.00, and the report shows 0.90 with that spread. An empty function for the second or
  // third baseline skips it. Callers store the comparison only after this returns, so an exception
  // in any slice drops the whole scenario from the tables.
  for (int round = 0; round < kRounds; ++round) {
    const Stats p = program(round);
    Add(c.program, p);
    const Stats b = baseline(round, p);
    Add(c.base, b);
    c.ratios.push_back(SliceRatio(p, b));
    if (baseline2) {
      const Stats b2 = baseline2(round, p);
      Add(c.base2, b2);
      c.ratios2.push_back(SliceRatio(p, b2));
    }
    if (baseline3) {
      const Stats b3 = baseline3(round, p);
      Add(c.base3, b3);
      c.ratios3.push_back(SliceRatio(p, b3));
    }
    // Checked in every round, so that a program that died in one slice is running again for the
    // next.
    CheckProgram(c.title);
  }
  // The summaries come after the last round, when the samples of all slices have been added
  // together.
  Summarize(c.program);
  Summarize(c.base);
  LogStats("program  " + c.title, c.program);
  LogStats("baseline " + c.baseline, c.base);
  if (baseline2) {
    Summarize(c.base2);
    LogStats("baseline " + c.baseline2, c.base2);
  }
  if (baseline3) {
    Summarize(c.base3);
    LogStats("baseline " + c.baseline3, c.base3);
  }
}

// Measures one slice against the minimal middle server, which is started on first use and then
// kept for later scenarios until Run stops it. Client i stores under keys from i * stride + 1, so
// with more than one connection the stride must be at least the number of calls one client can
// make, or the keys collide. With one connection a stride of 0 will do.
Stats Bench::RunMiddle(int connections, const Limits& limits, const std::string& payload,
                       int stride) {
  if (!middle_) {
    middle_port_ = FreePort();
    middle_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{setup_.middle, std::to_string(middle_port_), setup_.sandbox},
        Environment{}, setup_.work + "/middle.log");
    if (!WaitForPort(*middle_, middle_port_, std::chrono::seconds(10))) {
      throw std::runtime_error("the middle-server baseline did not start");
    }
  }
  PeakMemory peak(middle_->pid());
  Stats s = RunLoad(connections, limits, [&](int i) -> Operation {
    auto client = std::make_shared<MiddleClient>(middle_port_, payload, i * stride + 1);
    return [client] { client->Store(); };
  });
  s.peak_rss_kb = peak.Peak();
  return s;
}

// Splits a scenario's scaled count and time over its rounds: Slice(30000, 15) at scale 1 gives
// slices of 10,000 calls or 5 seconds, whichever ends first. At least one call is always allowed.
Limits Bench::Slice(uint64_t ops, double seconds, uint64_t per_worker) const {
  return Limits{std::max<uint64_t>(1, Count(ops) / kRounds), per_worker, Time(seconds / kRounds)};
}

void Bench::TcpHello(int connections) {
  // Every connection stores into the one table, as real clients do; each successful call must
  // leave exactly its own row.
  const Limits limits = Slice(30000, 15);
  // The baselines send the same bytes as the program's client, so that both sides store rows of
  // equal size.
  const std::string payload(kHelloText.begin(), kHelloText.end());
  // Baseline client i stores keys i * stride + 1, ...: no client can make more calls than that.
  const int stride = static_cast<int>(limits.max_ops);

  Comparison c;
  c.title = "TCP `Hello` (15 characters), " + Connections(connections) + ", one table";
  c.baseline = "START TRANSACTION, INSERT, COMMIT of the same bytes, " + Connections(connections);
  c.baseline2 = "one INSERT in autocommit, " + Connections(connections);
  c.target = 1.0;
  c.target2 = 0.85;
  c.storing = true;
  if (!setup_.middle.empty()) {
    c.baseline3 = "minimal middle server (Asio, Connector/C), " + Connections(connections);
    // The third target is set for a single connection only; a 0 here prints as a dash in the
    // report.
    c.target3 = connections == 1 ? 0.95 : 0;
  }
  Label(c, "1");

  // Makes a slice function for one kind of baseline. `kind` is captured by value because it is a
  // parameter that is gone when the slice runs, while limits, payload and stride outlive the call
  // to Alternate and can be held by reference.
  auto baseline = [&](BaselineKind kind) {
    return [&, kind](int, const Stats&) {
      ResetTable(*admin_);
      return RunBaseline(setup_.self, setup_.sandbox,
                         BaselinePlan{kind, connections, limits, payload, stride});
    };
  };
  Alternate(
      c,
      [&](int) {
        ResetTable(*admin_);
        // Made after the table is reset and just before the load, so that the peak covers the
        // measured calls alone. Memory the process already holds at that moment still counts
        // towards it.
        PeakMemory peak(program_->pid());
        Stats s = RunLoad(connections, limits, [&](int) -> Operation {
          auto client = std::make_shared<TcpHelloClient>(tcp_port_, kHelloText);
          return [client] { client->Call(); };
        });
        s.peak_rss_kb = peak.Peak();
        // The table was emptied at the start of the slice, so its row count is exactly what these
        // calls stored.
        CheckStored(c, s.ops, RowCount(*admin_));
        return s;
      },
      baseline(BaselineKind::kInsert), baseline(BaselineKind::kAutocommit),
      setup_.middle.empty() ? std::function<Stats(int, const Stats&)>() : [&](int, const Stats&) {
        ResetTable(*admin_);
        return RunMiddle(connections, limits, payload, stride);
      });
  // Label clears only the first two targets, so the one for the middle server is dropped here
  // before the comparison is kept.
  if (no_flush_) c.target3 = 0;
  comparisons_.push_back(c);
}

void Bench::TcpUpload() {
  const std::string payload = Payload(kUploadBytes);
  const Limits limits = Slice(6000, 15);
  Comparison c;
  c.id = "2";
  c.title =
      "TCP upload of 100 KiB: `ZeroGlobalBuffer`, `GetstreamByPackets` (one packet), "
      "`GlobalBufferToMySQL`; 1 connection";
  c.baseline = "INSERT + COMMIT of the same 100 KiB, 1 connection";
  c.target = 0.85;
  c.storing = true;
  if (!setup_.middle.empty()) {
    c.baseline3 = "minimal middle server (Asio, Connector/C), 1 connection";
    c.target3 = 0.9;
  }
  Label(c, "2");
  if (no_flush_) c.target3 = 0;
  Alternate(
      c,
      [&](int) {
        ResetTable(*admin_);
        PeakMemory peak(program_->pid());
        Stats s = RunLoad(1, limits, [&](int) -> Operation {
          auto client = std::make_shared<TcpUploadClient>(tcp_port_, payload);
          return [client] { client->Upload(); };
        });
        s.peak_rss_kb = peak.Peak();
        CheckStored(c, s.ops, RowCount(*admin_));
        return s;
      },
      [&](int, const Stats&) {
        ResetTable(*admin_);
        // A single client needs no key ranges, hence the stride of 0, here and for the middle
        // server.
        return RunBaseline(setup_.self, setup_.sandbox,
                           BaselinePlan{BaselineKind::kInsert, 1, limits, payload, 0});
      },
      nullptr,
      setup_.middle.empty() ? std::function<Stats(int, const Stats&)>() : [&](int, const Stats&) {
        ResetTable(*admin_);
        return RunMiddle(1, limits, payload, 0);
      });
  comparisons_.push_back(c);
}

// Measures REST `Hello` on a table of a given size, 0 for empty. The calls add rows while they
// run, so `prepare` brings the table back to its starting size before each slice of either side.
void Bench::RestHello(int rows, size_t row_bytes) {
  Comparison c;
  c.id = "3";
  c.title = rows == 0 ? "REST `Hello/abc`, fresh instance per call, table starting empty"
                      : "REST `Hello/abc`, fresh instance per call, table of " + Grouped(rows) +
                            " rows of 10 KiB";
  c.baseline = "connect, read the whole table, INSERT, COMMIT, close";
  c.target = 0.80;
  c.storing = true;
  Label(c, "3");
  const Limits limits = rows == 0 ? Slice(3000, 15) : Slice(600, 15);
  bool filled = false;
  auto prepare = [&] {
    // The first slice fills the table; later ones only drop the rows the last slice stored.
    if (filled) {
      // Filled rows have keys 1 to `rows`, so anything above was stored by the last slice.
      // Deleting those is much cheaper than filling again; the count afterwards confirms that the
      // original rows are all there, and if it differs the table is built anew.
      admin_->Query("DELETE FROM `pictures` WHERE `Primary_key` > " + std::to_string(rows));
      if (RowCount(*admin_) == rows) return;
    }
    ResetTable(*admin_);
    if (rows) FillRows(*admin_, 1, rows, row_bytes);
    filled = true;
  };
  Alternate(
      c,
      [&](int) {
        prepare();
        PeakMemory peak(program_->pid());
        Stats s = RunLoad(1, limits, [&](int) -> Operation {
          auto client = std::make_shared<RestClient>(http_port_);
          return [client] { client->Get(kHelloTarget); };
        });
        s.peak_rss_kb = peak.Peak();
        // The filled rows are subtracted, which leaves the rows stored by this slice.
        CheckStored(c, s.ops, RowCount(*admin_) - rows);
        return s;
      },
      [&](int, const Stats& program) {
        // The same number of calls on the same table, so that both read the same rows.
        prepare();
        // Repeats the number of calls the program completed, and at least one if it completed
        // none. The 60 seconds are only a limit for a baseline that falls far behind.
        const Limits same{std::max<uint64_t>(program.ops, 1), 0, Time(60)};
        return RunBaseline(setup_.self, setup_.sandbox,
                           BaselinePlan{BaselineKind::kRestCall, 1, same, "abc", 0});
      });
  comparisons_.push_back(c);
}

// Compares a call that touches no table with a bare HTTP server that sends a fixed body, so the
// difference is the program's own request handling. The Beast server is started on first use and
// serves all three connection counts. Only the run at 100 connections has a target, and only that
// one gets a verdict.
void Bench::PlatformName(int connections) {
  if (!beast_) {
    beast_port_ = FreePort();
    beast_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{setup_.beast, std::to_string(beast_port_), "2"}, Environment{},
        setup_.work + "/beast.log");
    if (!WaitForPort(*beast_, beast_port_, std::chrono::seconds(10))) {
      throw std::runtime_error("the Beast baseline did not start");
    }
  }
  Comparison c;
  c.id = "4";
  c.title = "REST `DSAdmin/GetPlatformName`, " + Connections(connections);
  c.baseline = "minimal Beast server (2 threads), fixed body, " + Connections(connections);
  c.target = connections == 100 ? 0.50 : 0;
  const Limits limits = Slice(600000, 12);
  auto run = [&](uint16_t port, pid_t pid) {
    PeakMemory peak(pid);
    Stats s = RunLoad(connections, limits, [&](int) -> Operation {
      auto client = std::make_shared<RestClient>(port);
      return [client] { client->Get(kPlatformTarget); };
    });
    s.peak_rss_kb = peak.Peak();
    return s;
  };
  // Port and pid are read afresh in each slice, because a restart between rounds changes both.
  Alternate(
      c, [&](int) { return run(http_port_, program_->pid()); },
      [&](int, const Stats&) { return run(beast_port_, beast_->pid()); });
  comparisons_.push_back(c);
}

// Adds one slice's counts to the comparison and leaves a note when they do not agree. Normally
// rows must equal successful calls. With the shared accumulator one row may hold several clients'
// pieces, so fewer rows are allowed but never more, and none may be torn: 100 calls and 60 whole
// rows pass there, but would be reported for any other scenario.
void Bench::CheckStored(Comparison& c, uint64_t calls, long long stored, long long torn) {
  c.acknowledged += calls;
  c.stored += stored;
  c.torn += torn;
  const long long acknowledged = static_cast<long long>(calls);
  if (c.accumulated ? stored <= acknowledged && torn == 0 : stored == acknowledged) return;
  std::string note = c.title + ": " + std::to_string(calls) + " calls succeeded but " +
                     std::to_string(stored) + " rows were stored";
  if (torn) note += ", " + std::to_string(torn) + " of them not a whole number of uploads";
  notes_.push_back(note + ".");
}

void Bench::Memory() {
  // Sends requests in phases and reads the program's resident memory after each, starting with a
  // point at 0 requests. A million requests in phases of 100,000 give up to 11 points. The run
  // ends at the planned count, at the deadline or when the program dies. `run` is a copy, which is
  // filled in here and stored at the end.
  auto measure = [&](MemoryRun run, uint64_t phase, int connections, const char* target,
                     double seconds) {
    const auto deadline = Clock::now() + Time(seconds);
    uint64_t done = 0;
    double busy = 0;
    run.points.push_back({0, StatusKb(program_->pid(), "VmRSS")});
    while (done < run.planned && Clock::now() < deadline && program_->Alive()) {
      // Each phase gets only the time that remains, so the phases together keep to the one
      // deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Stats s = RunLoad(connections, Limits{std::min(phase, run.planned - done), 0, left},
                        [&](int) -> Operation {
                          auto client = std::make_shared<RestClient>(http_port_);
                          return [client, target] { client->Get(target); };
                        });
      done += s.ops;
      run.errors += s.errors;
      busy += s.seconds;
      run.points.push_back({done, StatusKb(program_->pid(), "VmRSS")});
      std::fprintf(stderr, "  %s: %llu requests, VmRSS %ld kB\n", run.title.c_str(),
                   static_cast<unsigned long long>(done), run.points.back().rss_kb);
      // A phase without a single success would most likely repeat itself until the deadline, so
      // the measurement ends here.
      if (s.ops == 0) break;
    }
    // Divides by the time spent in the phases, so that the pauses for reading memory do not lower
    // the rate.
    run.rate = busy > 0 ? done / busy : 0;
    memory_.push_back(run);
  };

  MemoryRun names;
  names.title = "REST `DSAdmin/GetPlatformName`, 10 connections";
  names.planned = Count(1000000);
  measure(names, Count(100000), 10, kPlatformTarget, 200);

  // The path that makes and releases a module instance (a MySQL connection and a table copy)
  // per request.
  ResetTable(*admin_);
  FillRows(*admin_, 1, 100, 1024);
  MemoryRun instances;
  instances.title =
      "REST `TServerMethods1/ApplyUpdates` (a fresh instance per request, table of "
      "100 rows of 1 KiB), 4 connections";
  instances.planned = Count(30000);
  measure(instances, Count(3000), 4, kApplyTarget, 45);
}

void Bench::InstanceCurve() {
  // WriteReport labels the results by position from its own list of the same three sizes, as the
  // comparison holds no row count. The two lists must be changed together.
  for (int rows : {0, 1000, 10000}) {
    ResetTable(*admin_);
    if (rows) FillRows(*admin_, 1, rows, 10240);
    Comparison c;
    c.id = "6";
    c.title = "REST `ApplyUpdates` (instance made and released, nothing stored), " + Grouped(rows) +
              " rows of 10 KiB";
    c.baseline = "connect, read the whole table, close";
    // Each call reads the whole table, so the number of calls falls as the table grows: 1,000, 100
    // and 10 a slice at scale 1.
    const Limits limits = rows == 0 ? Slice(3000, 6) : rows == 1000 ? Slice(300, 6) : Slice(30, 9);
    Alternate(
        c,
        [&](int) {
          PeakMemory peak(program_->pid());
          Stats s = RunLoad(1, limits, [&](int) -> Operation {
            auto client = std::make_shared<RestClient>(http_port_);
            return [client] { client->Get(kApplyTarget); };
          });
          s.peak_rss_kb = peak.Peak();
          return s;
        },
        [&](int, const Stats& program) {
          const Limits same{std::max<uint64_t>(program.ops, 1), 0, Time(30)};
          return RunBaseline(setup_.self, setup_.sandbox,
                             BaselinePlan{BaselineKind::kInstance, 1, same, "", 0});
        });
    curve_.push_back(c);
  }
  ResetTable(*admin_);
}

// Checks the rows of one slice against what each client sent and was told. It counts rows that are
// not exactly one client's upload, then compares each client's number of rows with its
// acknowledged uploads, and adds both to the torn count. Call it before the table is reset and
// with counters that cover this slice only. `pieces` must not be empty and must run parallel to
// `acknowledged`.
void Bench::CheckEachClientsRows(Comparison& c, const std::vector<std::string>& pieces,
                                 const std::vector<std::atomic<long long>>& acknowledged) {
  // The bytes after the client's number are the same for every client: a row is exactly one
  // client's upload when it has the length, those bytes and a client's number, and each client
  // has as many rows as uploads it was told were stored.
  std::string tail_hex;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes go into the statement as hex, 0xAF as "AF", since raw binary could not stand inside
  // the SQL text. They start at offset 8, after the client's number, which is position 9 in the
  // query because SUBSTRING counts from 1.
  for (unsigned char b : std::string_view(pieces.front()).substr(8)) {
    tail_hex += kHex[b >> 4];
    tail_hex += kHex[b & 15];
  }
  const long long foreign = admin_->Scalar(
      "SELECT COUNT(*) FROM `pictures` WHERE `Picture` IS NULL OR LENGTH(`Picture`) <> " +
      std::to_string(pieces.front().size()) + " OR MD5(SUBSTRING(`Picture`, 9)) <> MD5(UNHEX('" +
      tail_hex + "')) OR LEFT(`Picture`, 1) <> 'u'");
  long long misplaced = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const long long rows =
        admin_->Scalar("SELECT COUNT(*) FROM `pictures` WHERE LEFT(`Picture`, 8) = '" +
                       pieces[i].substr(0, 8) + "'");
    // Absolute differences are added up, so one client's surplus cannot hide another's loss: 49
    // rows and 51 rows for two clients told 50 each make 2, not 0.
    misplaced += std::llabs(rows - acknowledged[i].load());
  }
  c.torn += foreign + misplaced;
  if (foreign + misplaced != 0) {
    notes_.push_back(c.title + ": " + std::to_string(foreign) +
                     " rows were not exactly one client's upload, and " +
                     std::to_string(misplaced) +
                     " rows were missing or too many against what each client was told.");
  }
}

// Runs a scenario on a program restarted with one accumulator per client, then restarts it with
// the shared one. The second restart also happens when the scenario throws, so that later
// scenarios do not run in the wrong mode.
void Bench::PerClient(const std::function<void()>& scenario) {
  auto restart = [&](const char* mode) {
    const int exit_code = program_->Stop(SIGTERM, std::chrono::seconds(30));
    if (exit_code != 0) {
      notes_.push_back("The program's exit code after SIGTERM before switching to accumulators = " +
                       std::string(mode) + " was " + std::to_string(exit_code) + " (0 expected).");
    }
    // Set before the start, because StartProgram writes this member into the settings file.
    accumulators_ = mode;
    StartProgram();
  };
  restart("client");
  try {
    scenario();
  } catch (...) {
    restart("process");
    throw;
  }
  restart("process");
}

/// What client `i` of a run with accumulators per client uploads: the payload with the client's
/// number in its first 8 bytes ("u0000042"), so a row shows whose bytes it holds.
static std::string ClientPayload(const std::string& payload, int i) {
  char head[16];
  // One letter and seven digits make exactly the 8 bytes that are replaced, so the payload keeps
  // its length. CheckEachClientsRows looks for the same 8 bytes.
  std::snprintf(head, sizeof head, "u%07d", i);
  std::string p = payload;
  p.replace(0, 8, head, 8);
  return p;
}

// Measures many clients storing into one table, over REST or TCP, with short texts or uploads.
// `per_client` is meant for uploads on a program started through PerClient: each client then sends
// marked bytes of its own, and the check becomes exact instead of the looser one for the shared
// accumulator.
void Bench::Concurrent(bool rest, bool upload, int connections, bool per_client) {
  const std::string piece = upload ? Payload(kUploadBytes) : std::string();
  const std::string hello = rest ? "abc" : std::string(kHelloText.begin(), kHelloText.end());
  const auto body = rest && upload
                        ? std::make_shared<const std::string>(RestUploadClient::UploadBody(piece))
                        : nullptr;
  // With accumulators per client each client sends bytes of its own, and counts what it was told
  // was stored.
  std::vector<std::string> pieces;
  std::vector<std::shared_ptr<const std::string>> bodies;
  // All bodies are built before the load starts, so that encoding 100 KiB as JSON for each client
  // does not fall into the measured time.
  if (per_client) {
    for (int i = 0; i < connections; ++i) {
      pieces.push_back(ClientPayload(piece, i));
      if (rest) {
        bodies.push_back(
            std::make_shared<const std::string>(RestUploadClient::UploadBody(pieces.back())));
      }
    }
  }
  // Atomics cannot be moved, so the vector is made at its final size and never grows. The pointers
  // that the clients keep to their own counters stay valid for the same reason.
  std::vector<std::atomic<long long>> acknowledged(static_cast<size_t>(connections));
  // A call may wait behind every other client's; only a stuck one should fail.
  const std::chrono::seconds timeout(60);
  // A slice runs long enough that the start of 100 connections and the last calls in flight
  // at its end (up to the p99 each) are a small part of it: at 1,000 uploads a slice, REST
  // uploads at 100 connections spent a third of each slice on them.
  const Limits limits = upload ? (rest ? Slice(12000, 30) : Slice(6000, 15))
                               : (rest ? Slice(20000, 15) : Slice(30000, 15));
  // Gives every baseline connection a key range as long as the whole slice, so no two connections
  // can insert the same key.
  const int stride = static_cast<int>(limits.max_ops);

  Comparison c;
  c.id = "7";
  const std::string how = rest ? "REST" : "TCP";
  if (!upload) {
    c.title = how + (rest ? " `Hello/abc`" : " `Hello` (15 characters)");
  } else if (rest) {
    c.title =
        "REST upload of 100 KiB: GET `ZeroGlobalBuffer`, POST `GetstreamByPackets` (the bytes as "
        "a JSON array), GET `GlobalBufferToMySQL`";
  } else {
    c.title =
        "TCP upload of 100 KiB: `ZeroGlobalBuffer`, `GetstreamByPackets` (one packet), "
        "`GlobalBufferToMySQL`";
  }
  c.title += ", " + Connections(connections) + " at once, one table";
  if (per_client) c.title += ", accumulators per client";
  c.baseline = "INSERT + COMMIT of the same bytes, distinct keys, " + Connections(connections);
  c.target = 0.80;
  c.storing = true;
  // Per client, every acknowledged upload is one row of exactly its bytes.
  c.accumulated = upload && !per_client;
  c.call_bytes = static_cast<long long>(upload ? piece.size() : hello.size());

  Alternate(
      c,
      [&](int) {
        ResetTable(*admin_);
        PeakMemory peak(program_->pid());
        // The table has just been emptied, so the counters must start from 0 with it, or the rows
        // of earlier slices would seem to be missing.
        for (auto& n : acknowledged) n = 0;
        Stats s = RunLoad(connections, limits, [&](int i) -> Operation {
          if (per_client) {
            std::atomic<long long>* acks = &acknowledged[static_cast<size_t>(i)];
            if (rest) {
              auto client = std::make_shared<RestUploadClient>(http_port_, bodies[i], timeout);
              return [client, acks] {
                // Upload throws when a call fails, so the counter below goes up only for uploads
                // that the client was told were stored.
                client->Upload();
                ++*acks;
              };
            }
            auto client = std::make_shared<TcpUploadClient>(tcp_port_, pieces[i], timeout);
            return [client, acks] {
              client->Upload();
              ++*acks;
            };
          }
          if (rest && upload) {
            auto client = std::make_shared<RestUploadClient>(http_port_, body, timeout);
            return [client] { client->Upload(); };
          }
          if (rest) {
            auto client = std::make_shared<RestClient>(http_port_, timeout);
            return [client] { client->Get(kHelloTarget); };
          }
          if (upload) {
            auto client = std::make_shared<TcpUploadClient>(tcp_port_, piece, timeout);
            return [client] { client->Upload(); };
          }
          auto client = std::make_shared<TcpHelloClient>(tcp_port_, kHelloText, timeout);
          return [client] { client->Call(); };
        });
        s.peak_rss_kb = peak.Peak();
        if (per_client) CheckEachClientsRows(c, pieces, acknowledged);
        // A whole row is a multiple of the upload size. With 102,400 bytes a piece, 204,800 is two
        // clients' pieces and fine, while 150,000 leaves a remainder of 47,600 and counts as torn.
        // Empty and NULL rows count too.
        const long long torn =
            upload ? admin_->Scalar(
                         "SELECT COUNT(*) FROM `pictures` WHERE `Picture` IS NULL OR "
                         "LENGTH(`Picture`) = 0 OR LENGTH(`Picture`) % " +
                         std::to_string(kUploadBytes) + " <> 0")
                   : 0;
        if (upload) {
          // SUM over an empty table is NULL, which COALESCE turns into 0. The bytes are needed
          // because with a shared accumulator the number of rows does not show how much data was
          // stored.
          c.stored_bytes +=
              admin_->Scalar("SELECT COALESCE(SUM(LENGTH(`Picture`)), 0) FROM `pictures`");
        }
        CheckStored(c, s.ops, RowCount(*admin_), torn);
        return s;
      },
      [&](int, const Stats&) {
        ResetTable(*admin_);
        return RunBaseline(setup_.self, setup_.sandbox,
                           BaselinePlan{BaselineKind::kInsert, connections, limits,
                                        upload ? piece : hello, stride});
      });
  comparisons_.push_back(c);
  ResetTable(*admin_);
}

// Measures a REST `Hello` and a new TCP connection's first `Hello` on tables of growing size.
// Tables with the same row size are extended and not rebuilt: at scale 1 the 10 million rows add 9
// million to the 1 million already there. The empty table must stay first, because WriteReport
// compares every later size with the first entry.
void Bench::TableSize() {
  constexpr size_t kRowBytes = 1 << 20;
  // Many small rows (what a count must walk) and a few large ones (what a read must not touch).
  // The small rows come first: each kind is filled from an empty table.
  struct Size {
    long long rows;
    size_t row_bytes;
  };
  const Size sizes[] = {{0, kRowBytes},
                        {ScaledRows(1'000'000, setup_.scale), 1},
                        {ScaledRows(10'000'000, setup_.scale), 1},
                        {ScaledRows(1000, setup_.scale), kRowBytes},
                        {ScaledRows(4000, setup_.scale), kRowBytes}};
  // A call on gigabytes may take long when it reads them; the step's slices stay short.
  const std::chrono::seconds timeout(300);
  const Limits limits = Slice(400, 20);

  // Memory is compared with the empty table's: a program that still holds the heap of the
  // scenarios before would hide what the big tables take. A fresh one, warmed on the empty
  // table, starts the step.
  TruncateTable(*admin_);
  const int exit_code = program_->Stop(SIGTERM, std::chrono::seconds(30));
  if (exit_code != 0) {
    notes_.push_back("The program's exit code after SIGTERM before scenario 8 was " +
                     std::to_string(exit_code) + " (0 expected).");
  }
  StartProgram();
  RunLoad(1, Limits{Count(500), 0, Time(3)}, [&](int) -> Operation {
    auto rest = std::make_shared<RestClient>(http_port_);
    // One operation exercises both paths that are measured below, so neither has its first call on
    // the cold program counted.
    return [&, rest] {
      rest->Get(kHelloTarget);
      TcpHelloClient(tcp_port_, kHelloText).Call();
    };
  });
  TruncateTable(*admin_);
  long long filled = 0;
  size_t filled_bytes = kRowBytes;
  for (const auto [rows, row_bytes] : sizes) {
    // A change of row size cannot build on the rows already there, so the table is emptied and
    // filled from key 1.
    if (row_bytes != filled_bytes) {
      TruncateTable(*admin_);
      filled = 0;
      filled_bytes = row_bytes;
    }
    if (rows > filled) {
      const auto t0 = Clock::now();
      if (row_bytes == 1) {
        // From MariaDB's sequence engine, a million rows a statement: seconds, not minutes.
        for (long long from = filled + 1; from <= rows; from += 1'000'000) {
          const long long to = std::min(rows, from + 999'999);
          admin_->Query(
              "INSERT INTO `pictures` (`Primary_key`, `Picture`) SELECT `seq`, 'x' FROM "
              "`seq_" +
              std::to_string(from) + "_to_" + std::to_string(to) + "`");
        }
      } else {
        FillRowsServerSide(*admin_, db_, static_cast<int32_t>(filled + 1),
                           static_cast<int>(rows - filled), row_bytes);
      }
      std::fprintf(stderr, "  table filled to %lld rows of %s in %.0f s\n", rows,
                   row_bytes == 1 ? "1 byte" : "1 MiB",
                   std::chrono::duration<double>(Clock::now() - t0).count());
      filled = rows;
    }
    // Every slice starts from the filled table: the rows the last one stored go first.
    auto prepare = [&] {
      admin_->Query("DELETE FROM `pictures` WHERE `Primary_key` > " + std::to_string(rows));
    };
    // The database's price of one storing call on a fresh connection, whatever the table holds.
    auto baseline = [&](int, const Stats& program) {
      prepare();
      const Limits same{std::max<uint64_t>(program.ops, 1), 0, Time(30)};
      return RunBaseline(setup_.self, setup_.sandbox,
                         BaselinePlan{BaselineKind::kConnectInsert, 1, same, "abc", 0,
                                      static_cast<int32_t>(rows)});
    };
    // Fills in what the REST and TCP comparisons have in common and runs them over the same table.
    // Title and worker factory are the parts that differ, and the title must be set before the
    // call, since Alternate logs it.
    auto measure = [&](Comparison& c, const WorkerFactory& factory) {
      c.id = "8";
      c.baseline = "connect, INSERT + COMMIT, close";
      c.storing = true;
      Alternate(
          c,
          [&](int) {
            prepare();
            PeakMemory peak(program_->pid());
            Stats s = RunLoad(1, limits, factory);
            s.peak_rss_kb = peak.Peak();
            CheckStored(c, s.ops, RowCount(*admin_) - rows);
            return s;
          },
          baseline);
    };

    SizePoint point;
    point.rows = rows;
    point.row_bytes = row_bytes;
    const std::string table = rows == 0
                                  ? "empty table"
                                  : "table of " + Grouped(static_cast<double>(rows)) +
                                        (row_bytes == 1 ? " rows of 1 byte" : " rows of 1 MiB");
    point.rest.title = "REST `Hello/abc` on a kept connection, " + table;
    measure(point.rest, [&](int) -> Operation {
      auto client = std::make_shared<RestClient>(http_port_, timeout);
      return [client] { client->Get(kHelloTarget); };
    });
    point.tcp.title = "new TCP connection: handshake, prepare, first `Hello`, " + table;
    measure(point.tcp, [&](int) -> Operation {
      // The client is made inside the operation, so each call pays for connecting and closing as
      // well. The REST worker above makes its client once and reuses it, which is the difference
      // between the two columns.
      return [&] {
        TcpHelloClient client(tcp_port_, kHelloText, timeout);
        client.Call();
      };
    });
    sizes_.push_back(std::move(point));
    // Removes the last slice's rows, whose keys lie just above `rows`, where the next larger table
    // is filled from.
    prepare();
  }
  TruncateTable(*admin_);
}

// Runs the codec benchmark as a process of its own and reads its CSV output. The minimum time per
// benchmark follows the scale but stays at 0.05 seconds or more, so scale 0.1 gives 0.05 and not
// 0.03.
void Bench::Micro() {
  const std::string csv =
      RunCaptured({setup_.codec_bench, "--benchmark_format=csv",
                   "--benchmark_min_time=" + Fixed(std::max(0.05, 0.3 * setup_.scale), 2)},
                  std::chrono::seconds(300));
  std::istringstream in(csv);
  std::string line;
  // name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,...
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("name,", 0) == 0) continue;
    std::vector<std::string> f;
    std::string cell;
    bool quoted = false;
    // Splits on commas outside quotes and drops the quotes, as a benchmark's name may itself
    // contain commas.
    for (char ch : line) {
      if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ',' && !quoted) {
        f.push_back(cell);
        cell.clear();
      } else {
        cell += ch;
      }
    }
    f.push_back(cell);
    // Lines with too few cells are not results and are passed over, which also makes the fixed
    // indices below valid.
    if (f.size() < 7) continue;
    MicroResult m;
    m.name = f[0];
    // Column 3 is the CPU time and column 4 its unit. Everything is brought to nanoseconds, so 1.5
    // us becomes 1500.
    double t = std::atof(f[3].c_str());
    const std::string& unit = f[4];
    m.ns_per_op = unit == "us" ? t * 1e3 : unit == "ms" ? t * 1e6 : unit == "s" ? t * 1e9 : t;
    if (!f[5].empty()) {
      m.throughput = Fixed(std::atof(f[5].c_str()) / (1024.0 * 1024.0), 0) + " MiB/s";
    } else if (!f[6].empty()) {
      m.throughput = Grouped(std::atof(f[6].c_str())) + " items/s";
    }
    micro_.push_back(m);
  }
}

// Builds the whole report in memory from what the scenarios left in the members and writes it in
// one go at the end. It still queries the database for its version, so the sandbox must be
// running. A scenario that did not run has no row in the tables and, where it has a target, mostly
// shows as not measured.
void Bench::WriteReport() const {
  std::ostringstream o;
  utsname u{};
  uname(&u);
  long mem_kb = 0;
  {
    // The first line of this file is the total memory in kB, so one word and one number are
    // enough; dividing by 1,048,576 gives GiB.
    std::ifstream f("/proc/meminfo");
    std::string key;
    f >> key >> mem_kb;
  }
  o << "# Benchmark results\n\n";
  o << "Written by `bench/run` on " << started_at_ << ". Machine: " << CpuModel() << ", "
    << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << Fixed(mem_kb / 1048576.0, 0) << " GiB, Linux "
    << u.release << ", MariaDB " << admin_->ServerVersion()
    << " (a private sandbox, default durability: one log flush per COMMIT). The program (release "
       "build), its MariaDB sandbox, the "
    << "load generators and the baselines all ran on this machine at once, over loopback, "
    << "sharing its cores; the whole run took " << Fixed(total_seconds_ / 60, 1) << " minutes"
    << (setup_.scale != 1 ? " at scale " + Fixed(setup_.scale, 2) : "")
    << ". Load average (1 / 5 / 15 min) at the start " << load_start_ << ", at the end "
    << load_end_ << ": a load above 2 means other work shared the cores with the bench.\n\n";
  o << "Every scenario ran against the program and then against its baseline, in the same run. "
       "Each run ends at its request count or its time limit, whichever comes first; the "
       "counts below are what was done. Rates count successful calls per second of wall "
       "time; latencies are per call, as the client saw them; peak RSS is the measured "
       "process's VmHWM over that run (reset before it), for the baselines their own "
       "process.\n\n";

  std::vector<Comparison> rows = comparisons_;
  // Sorts a copy by id, which puts "1b" between "1" and "2". The stable sort keeps runs with the
  // same id in the order they ran, for example 1, 4 and 10 connections.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Comparison& a, const Comparison& b) { return a.id < b.id; });
  o << "## Throughput, latency and memory beside the baselines\n\n";
  o << "| # | scenario | baseline | calls | errors | rows stored | Vornhold calls/s | "
       "baseline calls/s | ratio | Vornhold p50 / p99 ms | baseline p50 / p99 ms | Vornhold peak "
       "RSS MiB | baseline peak RSS MiB |\n";
  o << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& c : rows) {
    o << "| " << c.id << " | " << c.title << " | " << c.baseline << " | " << Grouped(c.program.ops)
      << " | " << c.program.errors << " | " << (c.storing ? Grouped(c.stored) : "–") << " | "
      << Grouped(c.program.rate()) << " | " << Grouped(c.base.rate()) << " | "
      << MedianRatio(c.ratios) << " | " << Ms(c.program.p50_us) << " / " << Ms(c.program.p99_us)
      << " | " << Ms(c.base.p50_us) << " / " << Ms(c.base.p99_us) << " | "
      << MiB(c.program.peak_rss_kb) << " | " << MiB(c.base.peak_rss_kb) << " |\n";
  }
  o << "\nRows stored: the rows the successful calls left in the table, to compare with the "
       "calls; for storing calls they must be equal (for uploads through the shared "
       "accumulator from several clients at once, see scenario 7 below).\n";
  // Scenario 8 keeps its comparisons in sizes_, so their errors have to be gathered from there as
  // well.
  std::vector<const Comparison*> all;
  for (const auto& c : comparisons_) all.push_back(&c);
  for (const auto& p : sizes_) {
    all.push_back(&p.rest);
    all.push_back(&p.tcp);
  }
  bool any_error = false;
  for (const Comparison* c : all) {
    any_error |= !c->program.first_error.empty() || !c->base.first_error.empty() ||
                 !c->base2.first_error.empty();
  }
  if (any_error) {
    o << "\nFirst errors:\n\n";
    for (const Comparison* c : all) {
      if (!c->program.first_error.empty())
        o << "- " << c->title << ": `" << c->program.first_error << "`\n";
      if (!c->base.first_error.empty())
        o << "- " << c->title << " (baseline): `" << c->base.first_error << "`\n";
      if (!c->base2.first_error.empty())
        o << "- " << c->title << " (second baseline): `" << c->base2.first_error << "`\n";
    }
  }

  o << "\n## TCP `Hello` beside both baselines (scenario 1)\n\n";
  o << "All connections store into the one table. The second baseline is one INSERT in "
       "autocommit (no START TRANSACTION, no COMMIT) per call: the least one durable row "
       "costs.\n\n";
  o << "| # | scenario | calls | errors | rows stored | Vornhold calls/s | START TRANSACTION, "
       "INSERT, COMMIT calls/s | ratio | autocommit INSERT calls/s | ratio | p50 / p99 ms: "
       "Vornhold, transaction, autocommit |\n";
  o << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const auto& c : rows) {
    if (c.id != "1" && c.id != "1b") continue;
    o << "| " << c.id << " | " << c.title << " | " << Grouped(c.program.ops) << " | "
      << c.program.errors << " | " << Grouped(c.stored) << " | " << Grouped(c.program.rate())
      << " | " << Grouped(c.base.rate()) << " | " << MedianRatio(c.ratios) << " | "
      << Grouped(c.base2.rate()) << " | " << MedianRatio(c.ratios2) << " | " << Ms(c.program.p50_us)
      << " / " << Ms(c.program.p99_us) << ", " << Ms(c.base.p50_us) << " / " << Ms(c.base.p99_us)
      << ", " << Ms(c.base2.p50_us) << " / " << Ms(c.base2.p99_us) << " |\n";
  }

  o << "\n## Beside a minimal middle server (scenarios 1 and 2)\n\n";
  o << "The third baseline is a program of a few dozen lines between the client and the "
       "database (`bench/middle_baseline.cc`: Asio and Connector/C, a thread and a kept MariaDB "
       "connection per client): it reads a request, sends the statement the program sends for it "
       "(one prepared INSERT in autocommit) and answers. What separates Vornhold from it is what "
       "Vornhold adds over any program in the middle. Ratios are the median of the alternations "
       "(program, then each baseline), the spread beside it.\n\n";
  o << "| # | scenario | Vornhold calls/s | middle server calls/s | ratio (spread) | target | "
       "p50 / p99 ms: Vornhold, middle server | middle server peak RSS MiB |\n";
  o << "|---|---|---:|---:|---:|---:|---|---:|\n";
  for (const auto& c : rows) {
    if (c.baseline3.empty()) continue;
    o << "| " << c.id << " | " << c.title << " | " << Grouped(c.program.rate()) << " | "
      << Grouped(c.base3.rate()) << " | " << MedianRatio(c.ratios3) << " | "
      << (c.target3 > 0 ? Fixed(c.target3, 2) : "–") << " | " << Ms(c.program.p50_us) << " / "
      << Ms(c.program.p99_us) << ", " << Ms(c.base3.p50_us) << " / " << Ms(c.base3.p99_us) << " | "
      << MiB(c.base3.peak_rss_kb) << " |\n";
  }

  o << "\n## Clients storing into one table at once (scenario 7)\n\n";
  o << "The uploads' three calls go through the one process-wide accumulator: pieces of clients "
       "that upload at once interleave, a store writes whatever the accumulator holds (several "
       "clients' pieces, or nothing when another client's `ZeroGlobalBuffer` came between this "
       "client's piece and its store). There the check is that no row is torn (each holds a "
       "whole number of 100 KiB pieces) and that rows never outnumber acknowledged uploads. "
       "The ratio compares acknowledged calls per second with the baseline's INSERTs per second; "
       "the rows ratio compares the rows stored per second; for the uploads, whose rows often "
       "hold several clients' pieces, the bytes ratio compares the bytes stored per second with "
       "the baseline's (one piece an INSERT). The rows marked \"accumulators per client\" run "
       "on a program started with `[uploads] accumulators = client`: each client sends bytes of "
       "its own (its number in the first 8 bytes), and every row must be exactly one client's "
       "upload, the bytes checked, each client having as many rows as uploads it was told were "
       "stored (rows not so count as torn), with as many rows as acknowledged uploads.\n\n";
  o << "| scenario | acknowledged calls | errors | rows stored | torn rows | Vornhold calls/s | "
       "baseline calls/s | ratio | Vornhold rows/s | rows ratio | Vornhold MiB/s stored | bytes "
       "ratio | Vornhold p50 / p99 ms | baseline p50 / p99 ms | Vornhold peak RSS MiB |\n";
  o << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& c : rows) {
    if (c.id != "7") continue;
    // With the shared accumulator rows and calls differ: 900 calls that left 600 rows in 10
    // seconds are 90 calls but only 60 rows a second. Both are set against the baseline, where one
    // call is one row.
    const double rows_rate = c.program.seconds > 0 ? c.stored / c.program.seconds : 0;
    o << "| " << c.title << " | " << Grouped(c.acknowledged) << " | " << c.program.errors << " | "
      << Grouped(c.stored) << " | " << (c.accumulated ? std::to_string(c.torn) : "–") << " | "
      << Grouped(c.program.rate()) << " | " << Grouped(c.base.rate()) << " | "
      << MedianRatio(c.ratios) << " | " << Grouped(rows_rate) << " | "
      << Ratio(rows_rate, c.base.rate()) << " | ";
    if (c.accumulated && c.program.seconds > 0) {
      const double bytes_rate = c.stored_bytes / c.program.seconds;
      // The baseline stores one piece per INSERT, so its bytes per second are its rate times the
      // size of a piece.
      o << Fixed(bytes_rate / 1048576.0, 1) << " | "
        << Ratio(bytes_rate, c.base.rate() * static_cast<double>(c.call_bytes)) << " | ";
    } else {
      o << "– | – | ";
    }
    o << Ms(c.program.p50_us) << " / " << Ms(c.program.p99_us) << " | " << Ms(c.base.p50_us)
      << " / " << Ms(c.base.p99_us) << " | " << MiB(c.program.peak_rss_kb) << " |\n";
  }

  o << "\n## Memory over many requests (scenario 5)\n\n";
  for (const auto& m : memory_) {
    o << "**" << m.title << "**: " << Grouped(m.points.empty() ? 0 : m.points.back().requests)
      << " requests";
    if (!m.points.empty() && m.points.back().requests < m.planned) {
      o << " (fewer than the " << Grouped(m.planned) << " planned: the time limit ended it)";
    }
    o << ", " << Grouped(m.rate) << " requests/s, " << m.errors << " errors.\n\n";
    o << "| requests | program VmRSS MiB |\n|---:|---:|\n";
    for (const auto& p : m.points)
      o << "| " << Grouped(p.requests) << " | " << MiB(p.rss_kb) << " |\n";
    o << "\n";
  }

  o << "## Cost of making an instance against table size (scenario 6)\n\n";
  o << "| table rows (10 KiB each) | calls | Vornhold p50 / p99 ms | baseline p50 / p99 ms | "
       "p50 ratio | Vornhold peak RSS MiB | baseline peak RSS MiB |\n";
  o << "|---:|---:|---:|---:|---:|---:|---:|\n";
  const int curve_rows[] = {0, 1000, 10000};
  for (size_t i = 0; i < curve_.size(); ++i) {
    const auto& c = curve_[i];
    o << "| " << Grouped(i < 3 ? curve_rows[i] : 0) << " | " << Grouped(c.program.ops) << " | "
      << Ms(c.program.p50_us) << " / " << Ms(c.program.p99_us) << " | " << Ms(c.base.p50_us)
      << " / " << Ms(c.base.p99_us) << " | " << Ratio(c.program.p50_us, c.base.p50_us) << " | "
      << MiB(c.program.peak_rss_kb) << " | " << MiB(c.base.peak_rss_kb) << " |\n";
  }
  o << "\nThe program's call is REST `GET …/TServerMethods1/ApplyUpdates/`: a fresh instance "
       "connects, reads the whole table into its copy, applies an empty change log (no "
       "statement) and is released. The baseline connects, reads the whole table and closes.\n";

  o << "\n## Cost against table size (scenario 8)\n\n";
  o << "| table | REST `Hello`: calls | errors | p50 / p99 ms | Vornhold peak RSS MiB | new TCP "
       "connection + first `Hello`: calls | errors | p50 / p99 ms | Vornhold peak RSS MiB | "
       "baseline p50 / p99 ms (REST; TCP) |\n";
  o << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const auto& p : sizes_) {
    o << "| " << (p.rows == 0 ? std::string("empty") : Grouped(p.rows) + RowSize(p)) << " | "
      << Grouped(p.rest.program.ops) << " | " << p.rest.program.errors << " | "
      << Ms(p.rest.program.p50_us) << " / " << Ms(p.rest.program.p99_us) << " | "
      << MiB(p.rest.program.peak_rss_kb) << " | " << Grouped(p.tcp.program.ops) << " | "
      << p.tcp.program.errors << " | " << Ms(p.tcp.program.p50_us) << " / "
      << Ms(p.tcp.program.p99_us) << " | " << MiB(p.tcp.program.peak_rss_kb) << " | "
      << Ms(p.rest.base.p50_us) << " / " << Ms(p.rest.base.p99_us) << "; " << Ms(p.tcp.base.p50_us)
      << " / " << Ms(p.tcp.base.p99_us) << " |\n";
  }
  o << "\nREST `Hello` runs on a kept connection (each call gets a fresh instance); the TCP "
       "column times a whole new connection: connect, handshake, prepare (which makes the "
       "connection's instance), the first `Hello`, close. The tables are filled by the server "
       "behind the program's back, as another writer would (rows of 1 byte from the sequence "
       "engine, rows of 1 MiB of one byte repeated), so the program's first calls on each may "
       "find their keys taken and have its row count read again in the background. The baseline "
       "connects, stores the row (INSERT, COMMIT) and "
       "closes: what a call must cost on any table. The program is started afresh for this "
       "scenario, so that its peaks do not include the heap kept from the scenarios before.\n";

  if (hostile_check_.done || !hostile_.empty()) o << "\n" << HostileSection();

  // bench/cluster's figures come from a run of their own (a cluster sandbox, a balancer): the
  // section it left in the report stays as it was.
  const std::string before = ReadFile(setup_.out);
  const std::string cluster_heading = "\n## Several processes on a Galera cluster";
  if (size_t at = before.find(cluster_heading); at != std::string::npos) {
    // The search begins behind the heading so that it cannot find that heading again. The section
    // runs up to the next one of the same level, or to the end of the text if it was the last.
    const size_t end = before.find("\n## ", at + cluster_heading.size());
    o << before.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  o << "\n## Codec microbenchmarks (Google Benchmark)\n\n";
  o << "| benchmark | ns per iteration | throughput |\n|---|---:|---:|\n";
  for (const auto& m : micro_) {
    o << "| " << m.name << " | " << Grouped(m.ns_per_op) << " | " << m.throughput << " |\n";
  }

  o << "\n## Targets\n\n";
  // Returns the first comparison with exactly this id whose title contains `part`, or null if it
  // was not measured. Ids must match in full, so looking for "1" does not return a "1b" run.
  auto find = [&](const std::string& id, const std::string& part) -> const Comparison* {
    for (const auto& c : comparisons_) {
      if (c.id == id && c.title.find(part) != std::string::npos) return &c;
    }
    return nullptr;
  };
  auto verdict = [&](const Comparison* c, const std::string& what) {
    if (!c) {
      o << "- " << what << ": not measured.\n";
      return;
    }
    // The verdict uses the median of the slices' ratios, the same figure as in the table, and any
    // failed call of the program turns it into "not met" however fast it was.
    const double r = Median(c->ratios);
    const bool clean = c->program.errors == 0;
    o << "- " << what << ": " << Fixed(r * 100, 0) << "% of the baseline (target "
      << Fixed(c->target * 100, 0) << "%): **" << (r >= c->target && clean ? "met" : "not met")
      << "**" << (clean ? "" : ", with " + std::to_string(c->program.errors) + " errors") << ".\n";
  };
  for (int n : {1, 4, 10}) {
    // The space in front and the comma behind pin down the whole number, so that 4 could not match
    // a title with 14 connections.
    const Comparison* c = find("1", " " + Connections(n) + ",");
    const std::string what = "Scenario 1, TCP `Hello` at " + Connections(n) + ", one table";
    if (!c) {
      o << "- " << what << ": not measured.\n";
      continue;
    }
    const double r1 = Median(c->ratios);
    const double r2 = Median(c->ratios2);
    const bool clean =
        c->program.errors == 0 && c->stored == static_cast<long long>(c->acknowledged);
    o << "- " << what << ": " << Fixed(r1, 2) << "x the START TRANSACTION / INSERT / COMMIT "
      << "baseline (target " << Fixed(c->target, 2) << "x): **"
      << (r1 >= c->target && clean ? "met" : "not met") << "**; " << Fixed(r2, 2)
      << "x the autocommit INSERT (target " << Fixed(c->target2, 2) << "x): **"
      << (r2 >= c->target2 && clean ? "met" : "not met") << "**. " << c->program.errors
      << " errors; " << Grouped(c->stored) << " rows for " << Grouped(c->acknowledged)
      << " acknowledged calls" << (clean ? "" : " (must be equal, without errors)") << ".\n";
  }
  verdict(find("2", "100 KiB"), "Scenario 2, TCP upload of 100 KiB");
  verdict(find("3", "empty"), "Scenario 3, REST `Hello`, empty table");
  // Titles print the row count through Grouped, so the comma in "1,000 rows" is needed for a
  // match.
  verdict(find("3", "1,000 rows"), "Scenario 3, REST `Hello`, 1,000 rows of 10 KiB");
  {
    const Comparison* c = find("4", "100 connections");
    bool crashed = false;
    for (const auto& n : notes_) crashed |= n.find("GetPlatformName x100") != std::string::npos;
    verdict(c, "Scenario 4, REST `GetPlatformName` at 100 connections");
    if (c) {
      o << "  Errors: " << c->program.errors << "; crash: " << (crashed ? "yes" : "none") << ".\n";
    }
  }
  for (const auto& c : rows) {
    if (c.id != "7") continue;
    const double rows_rate = c.program.seconds > 0 ? c.stored / c.program.seconds : 0;
    // Taken from the rates over all slices together, not from the median of the slice ratios, so
    // it can differ a little from the ratio in the scenario's table.
    const double r = c.base.rate() > 0 ? c.program.rate() / c.base.rate() : 0;
    const long long ack = static_cast<long long>(c.acknowledged);
    const bool rows_ok = c.accumulated ? c.stored <= ack && c.torn == 0 : c.stored == ack;
    o << "- Scenario 7, " << c.title << ": " << Fixed(r, 2) << "x the baseline's calls per second "
      << "(target " << Fixed(c.target, 2) << "x; rows per second "
      << Ratio(rows_rate, c.base.rate()) << "x), " << c.program.errors << " errors (target 0), "
      << Grouped(c.stored) << " rows for " << Grouped(c.acknowledged) << " acknowledged calls ("
      << (c.accumulated ? "no more rows than calls, none torn" : "must be equal") << ": "
      << (rows_ok ? "yes" : "no") << "): **"
      << (r >= c.target && c.program.errors == 0 && rows_ok ? "met" : "not met") << "**.\n";
  }
  for (size_t at = 1; at < sizes_.size(); ++at) {
    const SizePoint& empty = sizes_.front();
    const SizePoint& big = sizes_[at];
    auto size_verdict = [&](const char* what, const Comparison& e, const Comparison& b) {
      // Without a p50 on the empty table the ratio is 0, and the test for r > 0 below then keeps a
      // missing measurement from counting as met.
      const double r = e.program.p50_us > 0 ? b.program.p50_us / e.program.p50_us : 0;
      // In kB, so the limit of 32 * 1024 is 32 MiB: 60 MiB against 40 MiB is growth of 20 and
      // meets it. Using less memory than on the empty table meets it too.
      const long grown = b.program.peak_rss_kb - e.program.peak_rss_kb;
      const uint64_t errors = e.program.errors + b.program.errors;
      o << "- Scenario 8, " << what << " on " << Grouped(big.rows) << RowSize(big) << ": p50 "
        << Ms(b.program.p50_us) << " ms against " << Ms(e.program.p50_us)
        << " ms on the empty table, " << Fixed(r, 2) << "x (target at most 2x): **"
        << (r > 0 && r <= 2 && errors == 0 ? "met" : "not met") << "**; peak resident memory "
        << MiB(b.program.peak_rss_kb) << " MiB against " << MiB(e.program.peak_rss_kb) << " MiB, "
        << (grown >= 0 ? "+" : "") << Fixed(grown / 1024.0, 1)
        << " MiB (target at most +32 MiB): **" << (grown <= 32 * 1024 ? "met" : "not met") << "**"
        << (errors ? "; " + std::to_string(errors) + " errors" : "") << ".\n";
    };
    size_verdict("REST `Hello`", empty.rest, big.rest);
    size_verdict("a new TCP connection's first `Hello`", empty.tcp, big.tcp);
  }
  if (sizes_.size() < 2) o << "- Scenario 8, cost against table size: not measured.\n";
  for (const auto& m : memory_) {
    // The comparison starts at the second point, so a run that never finished a phase has nothing
    // to judge.
    if (m.points.size() < 2) continue;
    // From the point nearest 100k requests (the first phase) to the last.
    const MemoryPoint& from = m.points[1];
    const MemoryPoint& to = m.points.back();
    // A fall counts like a rise, because the absolute value is tested. The limit is 5,000 kB while
    // the change is printed in MiB, so 4.8 MiB (4,915 kB) is met and 5.0 MiB (5,120 kB) is not.
    const long diff = to.rss_kb - from.rss_kb;
    o << "- Scenario 5, " << m.title << ": resident memory " << MiB(from.rss_kb) << " MiB after "
      << Grouped(from.requests) << " requests and " << MiB(to.rss_kb) << " MiB after "
      << Grouped(to.requests) << ", a change of " << Fixed(diff / 1024.0, 1)
      << " MiB (target: within 5 MB): **" << (std::labs(diff) <= 5 * 1000 ? "met" : "not met")
      << "**.\n";
  }

  o << "\nThe program's resident memory after the warm-up was " << MiB(rss_start_kb_)
    << " MiB and at the end of the run " << MiB(rss_end_kb_)
    << " MiB; a peak above includes whatever the program still held from the scenarios "
       "before it.\n";

  if (!notes_.empty()) {
    o << "\n## Seen during this run\n\n";
    for (const auto& n : notes_) o << "- " << n << "\n";
  }
  // With no analysis given, or a file that cannot be opened, this is empty and the section is left
  // out.
  const std::string analysis = ReadFile(setup_.analysis);
  if (!analysis.empty()) o << "\n" << analysis;

  std::ofstream f(setup_.out);
  f << o.str();
}

}  // namespace bench
