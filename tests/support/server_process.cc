#include "support/server_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace testing_support {
namespace {

std::string MakeDir() {
  char tmpl[] = "/tmp/vornhold-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string Binary() {
  const char* bin = std::getenv("VORNHOLD_BIN");
  return bin && *bin ? bin : VORNHOLD_PROGRAM;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string SandboxSettings() { return ReadFile(Sandbox::Get().settings_file()); }

pid_t Spawn(const std::string& dir, const std::string& settings, Environment env = {},
            const std::vector<std::string>& args = {}) {
  std::string conf = dir + "/vornhold.conf";
  {
    std::ofstream f(conf);
    f << settings;
  }
  chmod(conf.c_str(), 0600);
  env.insert(env.begin(), {"VORNHOLD_SETTINGS", conf});
  // Headless unless the test chose a platform itself (the shell tests run a real X server).
  if (!std::getenv("QT_QPA_PLATFORM")) env.insert(env.begin(), {"QT_QPA_PLATFORM", "offscreen"});
  std::vector<std::string> argv = {Binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnLogged(argv, env, dir + "/output.log");
}

}  // namespace

ServerProcess::ServerProcess(const std::string& extra_settings)
    : ServerProcess(extra_settings, SandboxSettings(), Environment{}) {}

ServerProcess::ServerProcess(const std::string& extra_settings, const Environment& env,
                             const std::vector<std::string>& args)
    : ServerProcess(extra_settings, SandboxSettings(), env, args) {}

ServerProcess::ServerProcess(const std::string& extra_settings,
                             const std::string& database_settings)
    : ServerProcess(extra_settings, database_settings, Environment{}) {}

ServerProcess::ServerProcess(const std::string& extra_settings,
                             const std::string& database_settings, const Environment& env,
                             const std::vector<std::string>& args)
    : dir_(MakeDir()) {
  // A port found free may be taken by another test before the program binds it: then the start
  // is tried again on other ports.
  for (int attempt = 1;; ++attempt) {
    tcp_port_ = FreePort();
    http_port_ = FreePort();
    std::string settings = database_settings + "[server]\ntcp_port = " + std::to_string(tcp_port_) +
                           "\nhttp_port = " + std::to_string(http_port_) + "\n" + extra_settings;
    // Tests see an instance go by its MySQL connection closing, so none is kept for the next
    // instance unless a test asks for it.
    if (extra_settings.find("idle_mysql_connections") == std::string::npos) {
      settings += "\n[limits]\nidle_mysql_connections = 0\n";
    }
    if (attempt > 1) std::filesystem::remove(dir_ + "/output.log");
    pid_ = Spawn(dir_, settings, env, args);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both ports: the HTTP service opens after the TCP one, later still in a sanitizer build.
    bool exited = false;
    while (!Accepts(tcp_port_) || !Accepts(http_port_)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("vornhold did not start listening: " + Output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      // The program's probe reaches MySQL at start, and keeps its connection; waiting for its
      // first answer keeps that connection out of what a test counts.
      const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (std::chrono::steady_clock::now() < settled) {
        const std::string output = Output();
        if (output.find("[server] ready") != std::string::npos ||
            output.find("is unreachable") != std::string::npos ||
            output.find("answers but refuses") != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    const std::string output = Output();
    if (attempt == 5 || output.find("already in use") == std::string::npos) {
      throw std::runtime_error("vornhold exited at start: " + output);
    }
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ServerProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return WaitForExit(60);
}

int ServerProcess::WaitForExit(int timeout_s) {
  if (pid_ <= 0) return -1;
  const int code = testing_support::WaitForExit(pid_, std::chrono::seconds(timeout_s));
  pid_ = -1;
  return code;
}

std::string ServerProcess::Output() const { return ReadFile(dir_ + "/output.log"); }

int ServerProcess::RunToExit(const std::string& settings_text, std::string* output, int timeout_s) {
  std::string dir = MakeDir();
  const int code = testing_support::WaitForExit(Spawn(dir, SandboxSettings() + settings_text),
                                                std::chrono::seconds(timeout_s));
  if (output) *output = ReadFile(dir + "/output.log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}

}  // namespace testing_support
