// The benchmark suite's driver. bench/run builds it and calls
//
//   vornhold_bench run KEY=VALUE...      every scenario, then the report
//   vornhold_bench baseline ARGS...      one baseline, in a process of its own (used by run)
//   vornhold_bench load KIND PORT CONNECTIONS SECONDS
//                                        one load against a program already running, for
//                                        profiling: KIND is tcp-hello, tcp-upload (100 KiB),
//                                        rest-upload (the same in three REST calls), rest-hello
//                                        rest-platform (DSAdmin.GetPlatformName,
//                                        which the Beast baseline answers too), or
//                                        middle-hello / middle-upload (the same bytes as
//                                        tcp-hello / tcp-upload, to middle_baseline PORT SANDBOX
//                                        started by hand); prints the calls, errors, rate and
//                                        p50 / p99
//
// Keys of run: program, beast, codec_bench, sandbox, work, out; optional: analysis (notes to
// add to the report), scale (multiplies counts and times), only (step-name prefixes to run),
// update (a report whose hostile-clients section this run's replaces).

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "baselines.h"
#include "clients.h"
#include "load_runner.h"
#include "scenarios.h"

namespace {

std::string Self() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's path");
  return std::string(buf, static_cast<size_t>(n));
}

int RunMain(const std::vector<std::string>& args) {
  std::map<std::string, std::string> kv;
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected KEY=VALUE, got " + a);
    kv[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto need = [&](const char* key) {
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty())
      throw std::runtime_error(std::string("missing ") + key);
    return it->second;
  };
  bench::Setup s;
  s.self = Self();
  s.program = need("program");
  s.beast = need("beast");
  s.middle = kv["middle"];
  s.codec_bench = need("codec_bench");
  s.sandbox = need("sandbox");
  s.work = need("work");
  s.out = need("out");
  s.analysis = kv["analysis"];
  s.only = kv["only"];
  s.update = kv["update"];
  if (kv.count("scale")) s.scale = std::stod(kv["scale"]);
  bench::Bench b(s);
  return b.Run();
}

int LoadMain(const std::vector<std::string>& args) {
  if (args.size() != 4) throw std::runtime_error("load KIND PORT CONNECTIONS SECONDS");
  const std::string kind = args[0];
  const auto port = static_cast<uint16_t>(std::stoi(args[1]));
  const int connections = std::stoi(args[2]);
  bench::Limits limits{UINT64_MAX / 2, 0, std::chrono::milliseconds(std::stoi(args[3]) * 1000)};
  bench::Stats s = bench::RunLoad(connections, limits, [&](int i) -> bench::Operation {
    if (kind == "tcp-hello") {
      auto client = std::make_shared<bench::TcpHelloClient>(port, bench::kHelloText);
      return [client] { client->Call(); };
    }
    if (kind == "tcp-upload") {
      auto client =
          std::make_shared<bench::TcpUploadClient>(port, bench::Payload(bench::kUploadBytes));
      return [client] { client->Upload(); };
    }
    if (kind == "rest-upload") {
      auto body = std::make_shared<const std::string>(
          bench::RestUploadClient::UploadBody(bench::Payload(bench::kUploadBytes)));
      auto client = std::make_shared<bench::RestUploadClient>(port, body);
      return [client] { client->Upload(); };
    }
    if (kind == "middle-hello" || kind == "middle-upload") {
      // Against bench/middle_baseline, started by hand on PORT.
      const std::string payload =
          kind == "middle-upload" ? bench::Payload(bench::kUploadBytes)
                                  : std::string(bench::kHelloText.begin(), bench::kHelloText.end());
      auto client = std::make_shared<bench::MiddleClient>(port, payload, i * 10000000 + 1);
      return [client] { client->Store(); };
    }
    if (kind == "rest-hello") {
      auto client = std::make_shared<bench::RestClient>(port);
      return [client] { client->Get(bench::kHelloTarget); };
    }
    if (kind == "rest-platform") {
      auto client = std::make_shared<bench::RestClient>(port);
      return [client] { client->Get("/datasnap/rest/DSAdmin/GetPlatformName/"); };
    }
    throw std::runtime_error("unknown load " + kind);
  });
  bench::Summarize(s);
  std::printf("%s x%d: %llu calls, %llu errors, %.0f calls/s, p50 %.3f ms, p99 %.3f ms%s%s\n",
              kind.c_str(), connections, static_cast<unsigned long long>(s.ops),
              static_cast<unsigned long long>(s.errors), s.rate(), s.p50_us / 1000, s.p99_us / 1000,
              s.first_error.empty() ? "" : "; first error: ", s.first_error.c_str());
  return s.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, in every mode, as it does in the long-running program:
  // otherwise glibc hands a large buffer's pages back after each use and faults them in again on
  // the next. A client making every upload's buffers from fresh pages spent more of the shared
  // cores on those faults than the program did on the upload; a baseline reading a large result
  // paid the allocator, not the database.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "run") return RunMain({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "load") return LoadMain({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "baseline") {
      return bench::BaselineMain({args.begin() + 1, args.end()});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornhold_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: %s run KEY=VALUE... | baseline ARGS... | load KIND PORT CONNECTIONS SECONDS\n",
      argv[0]);
  return 2;
}
