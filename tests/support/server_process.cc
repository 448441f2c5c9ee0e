#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

pid_t Spawn(const std::string& dir, const std::string& settings) {
  std::string conf = dir + "/vornhold.conf";
  {
    std::ofstream f(conf);
    f << settings;
  }
  chmod(conf.c_str(), 0600);
  std::string bin = Binary();
  std::string log = dir + "/output.log";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VORNHOLD_SETTINGS", conf.c_str(), 1);
    // Headless unless the test chose a platform itself (the shell tests run a real X server).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::string& extra_settings) : dir_(MakeDir()) {
  tcp_port_ = FreePort();
  http_port_ = FreePort();
  std::string settings = SandboxSettings() + "[server]\ntcp_port = " + std::to_string(tcp_port_) +
                         "\nhttp_port = " + std::to_string(http_port_) + "\n" + extra_settings;
  // Tests see an instance go by its MySQL connection closing, so none is kept for the next
  // instance unless a test asks for it.
  if (extra_settings.find("idle_mysql_connections") == std::string::npos) {
    settings += "\n[limits]\nidle_mysql_connections = 0\n";
  }
  pid_ = Spawn(dir_, settings);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both ports: the HTTP service opens after the TCP one, later still in a sanitizer build.
  while (!Accepts(tcp_port_) || !Accepts(http_port_)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vornhold exited at start: " + Output());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("vornhold did not start listening: " + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return ExitCode(status);
}

std::string ServerProcess::Output() const { return ReadFile(dir_ + "/output.log"); }

int ServerProcess::RunToExit(const std::string& settings_text, std::string* output, int timeout_s) {
  std::string dir = MakeDir();
  pid_t pid = Spawn(dir, SandboxSettings() + settings_text);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (output) *output = ReadFile(dir + "/output.log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ExitCode(status);
}

}  // namespace testing_support
