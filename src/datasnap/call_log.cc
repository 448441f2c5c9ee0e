/*
 * Remembers per thread which client is being served and adds that to the log lines of calls.
 * CallerScope sets the thread's transport and peer and restores the earlier pair when it ends;
 * both kinds of line read them, printing "-" for what is not set. Failures are written at warning
 * through a throttle, finished calls at debug, and each function checks the level before doing
 * costly work.
 */
#include "datasnap/call_log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "datasnap/dbx_errors.h"
#include "datasnap/method_table.h"
#include "logging/log.h"
#include "rtl/exception.h"

namespace datasnap {
namespace {

thread_local const char* current_transport = nullptr;
// Only a view: the text given to CallerScope must stay alive until that scope ends.
thread_local std::string_view current_peer;

spdlog::logger& CallLog() {
  static spdlog::logger& log = logging::Get("call");
  return log;
}

/// The C++ class of `e`, readable, for failures that carry no framework class.
std::string CxxClassName(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  // When demangling fails the raw type name is used. Either way the text is copied into the
  // returned string before the buffer is freed.
  return status == 0 ? name.get() : typeid(e).name();
}

}  // namespace

// Saving the outer values lets scopes nest, provided they end in reverse order on the thread that
// made them.
CallerScope::CallerScope(Channel channel, std::string_view peer)
    : previous_transport_(current_transport), previous_peer_(current_peer) {
  current_transport = ChannelName(channel);
  current_peer = peer;
}

CallerScope::~CallerScope() {
  current_transport = previous_transport_;
  current_peer = previous_peer_;
}

std::string_view CallerPeer() { return current_peer; }

void LogFailedCall(std::string_view method, std::string_view error_class,
                   std::string_view message) {
  spdlog::logger& log = CallLog();
  if (!log.should_log(spdlog::level::warn)) return;
  // One throttle for the whole process: all threads, transports and clients share it. Lines
  // dropped by the level check above never reach it.
  static logging::Throttle throttle(100);
  const std::string line = fmt::format(
      "{} {} {} failed: {}: {}", current_transport ? current_transport : "-",
      current_peer.empty() ? "-" : current_peer, method.empty() ? "-" : logging::Printable(method),
      logging::Printable(error_class), logging::Printable(message));
  logging::Throttled(log, spdlog::level::warn, throttle, line);
}

void LogFailedCall(std::string_view method) {
  // Checked here too, to spare the rethrow and the demangling when warnings are off.
  if (!CallLog().should_log(spdlog::level::warn)) return;
  try {
    throw;
  } catch (const rtl::Exception& e) {
    LogFailedCall(method, e.class_name(), e.what());
  } catch (const std::exception& e) {
    // Without a framework class name, the C++ type's name stands in.
    LogFailedCall(method, CxxClassName(e), e.what());
  } catch (...) {
    LogFailedCall(method, "-", dbx_text::kUnknownException);
  }
}

void LogCallDone(const Method& method, bool ok, std::chrono::steady_clock::duration took) {
  spdlog::logger& log = CallLog();
  if (!log.should_log(spdlog::level::debug)) return;
  // A floating-point duration keeps the fraction: 1500 microseconds prints as "1.500 ms", not 1.
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  log.debug("{} {} {}.{} {} in {:.3f} ms", current_transport ? current_transport : "-",
            current_peer.empty() ? "-" : current_peer, method.class_name, method.method_name,
            ok ? "ok" : "failed", ms);
}

}  // namespace datasnap
