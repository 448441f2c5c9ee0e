/*
 * Closes the books on a call and turns its exception into what the client is told. A CallRecord
 * takes its start time when made; Succeeded and Failed both go through End, which counts the call
 * and measures it, and then log. Failed also notes the last error and returns CurrentCallError.
 * The failure path finds the exception by rethrowing it, so it must run inside a catch block: a
 * bare throw with nothing being handled ends the process.
 */
#include "datasnap/call.h"

#include <exception>

#include "datasnap/call_log.h"
#include "datasnap/dbx_errors.h"
#include "rtl/exception.h"
#include "rtl/live_stats.h"

namespace datasnap {

CallError CurrentCallError() {
  CallError error;
  // Preset for the handlers below that set no code of their own.
  error.code = dbx_code::kMethodFailed;
  try {
    throw;
  } catch (const DbxError& e) {
    error.class_name = e.class_name();
    error.code = e.code();
    error.message = e.what();
  } catch (const rtl::Exception& e) {
    // A database failure gives up its own class name for kDbxErrorClass and takes the vendor code;
    // other framework exceptions keep their class and the preset code.
    const bool database = e.origin() == rtl::ErrorOrigin::kDatabase;
    error.class_name = database ? std::string(kDbxErrorClass) : e.class_name();
    if (database) error.code = dbx_code::kVendorError;
    error.message = e.what();
  } catch (const std::exception& e) {
    error.class_name = dbx_text::kUnnamedExceptionClass;
    error.message = e.what();
  } catch (...) {
    error.class_name = dbx_text::kUnnamedExceptionClass;
    error.message = dbx_text::kUnknownException;
  }
  return error;
}

CallRecord::CallRecord(const MethodTable& table, Channel channel, const Method* method,
                       std::string_view named)
    : stats_(table.stats()),
      channel_(channel),
      method_(method),
      named_(named),
      started_(std::chrono::steady_clock::now()) {}

std::chrono::steady_clock::duration CallRecord::End(bool ok) noexcept {
  const std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - started_;
  // A second End still returns the time elapsed so far but counts nothing.
  if (stats_ && !counted_) {
    stats_->CallEnded(ChannelIndex(channel_),
                      method_ ? method_->index : rtl::LiveStats::kUnknownMethod, ok, took);
  }
  // Set even without stats, since Failed reads it to tell a first ending from a later one.
  counted_ = true;
  return took;
}

void CallRecord::Succeeded() noexcept {
  const auto took = End(true);
  if (method_) LogCallDone(*method_, true, took);
}

void CallRecord::NoteError() noexcept {
  if (!stats_) return;
  try {
    // A known method is named as the server has it; an unknown one's message names it already.
    const std::string prefix = method_ ? method_->remote_name() + ": " : std::string();
    // The inner try sorts the rethrown exception; the outer one catches a failure to build the
    // text, which would otherwise end the process in this noexcept method.
    try {
      throw;
    } catch (const std::exception& e) {
      stats_->NoteError(prefix + e.what());
    } catch (...) {
      stats_->NoteError(prefix + "an exception that is not a std::exception");
    }
  } catch (...) {
    // No memory for the text: the earlier one stays.
  }
}

CallError CallRecord::Failed() {
  // Read before End sets the flag. If Succeeded ran first, the call stays counted as ok and the
  // last error is untouched, yet the failure is still logged and returned.
  const bool first = !counted_;
  const auto took = End(false);
  if (first) NoteError();
  // The client's own spelling wins; with neither name nor method, the empty name is logged as "-".
  if (named_.empty() && method_) {
    LogFailedCall(method_->remote_name());
  } else {
    LogFailedCall(named_);
  }
  if (method_) LogCallDone(*method_, false, took);
  return CurrentCallError();
}

}  // namespace datasnap
