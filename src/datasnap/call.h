#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "datasnap/channel.h"
#include "datasnap/method_table.h"

namespace datasnap {

/// What a failed call's client is told: the error's class, its DBX code and its message. Each
/// transport writes it in its own wire form.
struct CallError {
  std::string class_name;
  int code = 0;
  std::string message;
};

/// The error the exception being handled becomes (call inside a catch block): a DbxError keeps
/// its class and code; a database failure travels as the framework's own error with the vendor
/// code; any other failure carries dbx_code::kMethodFailed, under its rtl::Exception class or as
/// an unnamed exception. The message is the exception's own.
CallError CurrentCallError();

/// One call, from its decoding to its reply, on the channel it came by: every transport hands
/// each of its calls to one of these, and ends it with Succeeded or Failed. The end is counted
/// in the table's live stats (by channel, method and outcome, with the duration from the
/// record's making), logged, and a failure noted as the last error. A call of a method the
/// server does not have counts as failed, in the channel's row of unknown methods. Not
/// thread-safe: one per call.
class CallRecord {
 public:
  /// `method`: what the call runs; null when the client named none the server offers it.
  /// `named`: the method as the client named it, for the log of a failure; empty: the method's
  /// own name. It must outlive the record.
  CallRecord(const MethodTable& table, Channel channel, const Method* method,
             std::string_view named = {});
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  /// The call answered normally.
  void Succeeded() noexcept;
  /// The call failed with the exception being handled (call inside its catch block): logs the
  /// failure and returns what the client is to be told. Counted once, even after Succeeded.
  CallError Failed();

 private:
  /// Counts the end once; the call's duration.
  std::chrono::steady_clock::duration End(bool ok) noexcept;
  /// Keeps the failure being handled as the last error.
  void NoteError() noexcept;

  rtl::LiveStats* const stats_;
  const Channel channel_;
  const Method* const method_;
  const std::string_view named_;
  const std::chrono::steady_clock::time_point started_;
  bool counted_ = false;
};

}  // namespace datasnap
