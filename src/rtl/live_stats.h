#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rtl {

/// The running server's live counters: calls by transport, method and outcome with their
/// durations, the database's failures, the bytes stored, and the last
/// error. Made once by the server and handed to every layer that counts; read by the metrics
/// page and the window. Counting is a relaxed atomic add and never waits; only a failure takes a
/// lock, to keep its text. Thread-safe.
class LiveStats {
 public:
  /// The method number of a call whose method the server does not have: each transport counts
  /// those in a row of their own.
  static constexpr size_t kUnknownMethod = SIZE_MAX;
  /// Upper bounds of the call duration buckets, in seconds; a last bucket takes the rest.
  static constexpr std::array<double, 14> kDurationBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  /// The durations of one transport's calls.
  struct Durations {
    /// Calls per bucket (not cumulative); the last counts those beyond every bound.
    std::array<uint64_t, kDurationBounds.size() + 1> buckets{};
    double seconds = 0;
    uint64_t count = 0;
  };

  /// The text of the last failure and when it happened.
  struct LastError {
    std::string text;
    std::chrono::system_clock::time_point at;
  };

  LiveStats() = default;
  LiveStats(const LiveStats&) = delete;
  LiveStats& operator=(const LiveStats&) = delete;

  /// Makes room for calls over `transports` transports (numbered from 0, as the caller's table of
  /// them does) of `methods` remote methods (numbered from 0) and of unknown ones, all counts
  /// zero. Called while no call runs and nothing reads (when the server starts).
  void SetShape(size_t transports, size_t methods);
  size_t transport_count() const { return transports_; }
  size_t method_count() const { return methods_; }

  /// A call of method number `method` (or kUnknownMethod) over `transport` ended, well or not,
  /// after `took`.
  void CallEnded(size_t transport, size_t method, bool ok, std::chrono::nanoseconds took) noexcept;
  /// Keeps `text` as the last error, with the time now. Never throws (without memory the
  /// earlier text stays).
  void NoteError(std::string_view text) noexcept;

  /// A database statement or connect failed (whether the database is there is db::Health's).
  void DatabaseFailed() noexcept { database_errors_.fetch_add(1, std::memory_order_relaxed); }
  /// A row of `bytes` payload bytes was stored.
  void Stored(size_t bytes) noexcept { bytes_stored_.fetch_add(bytes, std::memory_order_relaxed); }

  /// Calls of method number `method` (or kUnknownMethod) over `transport`.
  uint64_t calls(size_t transport, size_t method, bool ok) const;
  /// Calls of every method, known or not, over every transport.
  uint64_t calls(bool ok) const;
  Durations durations(size_t transport) const;
  uint64_t database_errors() const { return database_errors_.load(std::memory_order_relaxed); }
  uint64_t bytes_stored() const { return bytes_stored_.load(std::memory_order_relaxed); }
  std::optional<LastError> last_error() const;

 private:
  struct Histogram {
    std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> buckets{};
    std::atomic<uint64_t> nanoseconds{0};
  };

  /// Whether the shape has room for the call.
  bool Counted(size_t transport, size_t method) const {
    return transport < transports_ && (method < methods_ || method == kUnknownMethod);
  }
  /// Unknown methods take the row after the last method.
  size_t Slot(size_t transport, size_t method, bool ok) const {
    const size_t row = method == kUnknownMethod ? methods_ : method;
    return (row * transports_ + transport) * 2 + (ok ? 1 : 0);
  }

  size_t transports_ = 0;
  size_t methods_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> calls_;
  /// One per transport.
  std::unique_ptr<Histogram[]> durations_;
  std::atomic<uint64_t> database_errors_{0};
  std::atomic<uint64_t> bytes_stored_{0};
  mutable std::mutex error_mutex_;
  std::optional<LastError> last_error_;
};

}  // namespace rtl
