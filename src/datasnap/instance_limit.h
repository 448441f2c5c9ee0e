#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "datasnap/channel.h"

namespace datasnap {

/// A server-wide cap on live module instances (each holds a MySQL connection), shared fairly
/// between the channels: a channel may always reach its reserve however busy the others are,
/// and may take more only while that leaves every other channel its own reserve.
class InstanceLimit {
 public:
  struct Options {
    /// Live instances in all; keep it below the database's max_connections (151 by default).
    size_t max_instances = 100;
    /// Instances each channel can always have.
    size_t reserve_per_channel = 10;
    /// How long a call waits for a free slot before it fails.
    std::chrono::milliseconds wait{2000};
  };

  explicit InstanceLimit(Options options);
  InstanceLimit(const InstanceLimit&) = delete;
  InstanceLimit& operator=(const InstanceLimit&) = delete;

  /// One taken slot; giving it back (destroying it) wakes a waiting caller.
  using Slot = std::shared_ptr<void>;

  /// Takes a slot for `channel`, waiting up to options.wait; throws DbxError ("The server is
  /// serving as many clients as it may…") when none comes free in time.
  Slot Acquire(Channel channel);

  size_t live() const;
  size_t live(Channel channel) const;

 private:
  bool Available(size_t channel) const;
  void Release(size_t channel);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::array<size_t, kChannelCount> used_{};
  size_t total_ = 0;
};

}  // namespace datasnap
