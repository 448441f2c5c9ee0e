#include "shell/application.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "picture_store/server_methods.h"
#include "rtl/ansi_code_page.h"
#include "settings/settings.h"

namespace shell {

int Run(const char* argv0) {
  std::unique_ptr<picture_store::TServerMethods1> module;
  // Signals are taken synchronously by sigwait below, never in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0);
    settings::Settings s = settings::Load(exe.parent_path());
    rtl::AnsiCodePage::Install(std::make_unique<rtl::AnsiCodePage>(s.ansi_code_page));
    module = std::make_unique<picture_store::TServerMethods1>(db::FromSettings(s));
    std::printf("Vornhold: module instance ready, %d rows in pictures\n",
                module->SimpleDataSet1().RecordCount());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vornhold: %s\n", e.what());
    return 1;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  module.reset();
  return 0;
}

}  // namespace shell
