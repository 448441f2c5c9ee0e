#include "shell/application.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "rtl/ansi_code_page.h"
#include "rtl/exception.h"
#include "server/server_container.h"
#include "settings/settings.h"

namespace shell {
namespace {

std::string Describe(const std::exception& e) {
  if (auto* r = dynamic_cast<const rtl::Exception*>(&e)) return r->class_name() + ": " + e.what();
  return e.what();
}

}  // namespace

/// The server container; set while it exists.
server::TServerContainer1* ServerContainer1 = nullptr;

int Run(const char* argv0) {
  // Stop requests are taken synchronously by sigwait below, never in a handler. Threads made
  // from here on inherit the mask, so only this thread ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<server::TServerContainer1> container;
  try {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0);
    settings::Settings s = settings::Load(exe.parent_path());
    rtl::AnsiCodePage::Install(std::make_unique<rtl::AnsiCodePage>(s.ansi_code_page));
    container = std::make_unique<server::TServerContainer1>(s);
    ServerContainer1 = container.get();
    std::printf("Vornhold: serving DataSnap on TCP port %u\n", s.tcp_port);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vornhold: %s\n", Describe(e).c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  ServerContainer1 = nullptr;
  container.reset();
  return 0;
}

}  // namespace shell
