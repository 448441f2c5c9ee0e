#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "datasnap/instance_limit.h"
#include "datasnap/method_table.h"
#include "rtl/live_stats.h"

namespace datasnap {

/// Counts one call in its table's live stats: started when made, counted once by Succeeded or
/// Failed. A call whose table counts nothing, or whose method is unknown, costs nothing more.
class CallStats {
 public:
  CallStats(const MethodTable& table, const Method* method, Channel channel)
      : stats_(method ? table.stats() : nullptr),
        method_(method),
        channel_(channel),
        started_(stats_ ? std::chrono::steady_clock::now()
                        : std::chrono::steady_clock::time_point{}) {}
  CallStats(const CallStats&) = delete;
  CallStats& operator=(const CallStats&) = delete;

  void Succeeded() noexcept { End(true); }
  /// The call failed with the exception being handled, whose text becomes the last error. Call
  /// it inside the catch block.
  void Failed() noexcept {
    if (!stats_) return;
    End(false);
    try {
      try {
        throw;
      } catch (const std::exception& e) {
        stats_->NoteError(method_->remote_name() + ": " + e.what());
      } catch (...) {
        stats_->NoteError(method_->remote_name() + ": an exception that is not a std::exception");
      }
    } catch (...) {
      // No memory for the text: the earlier one stays.
    }
  }

 private:
  void End(bool ok) noexcept {
    if (!stats_ || counted_) return;
    counted_ = true;
    stats_->CallEnded(static_cast<size_t>(channel_), method_->index, ok,
                      std::chrono::steady_clock::now() - started_);
  }

  rtl::LiveStats* stats_;
  const Method* method_;
  Channel channel_;
  std::chrono::steady_clock::time_point started_;
  bool counted_ = false;
};

}  // namespace datasnap
