#pragma once

#include <cstddef>

#include "dataset/key_book.h"
#include "dataset/table_openings.h"
#include "datasnap/instance_limit.h"
#include "datasnap/tcp/reply_budget.h"
#include "picture_store/accumulators.h"
#include "picture_store/server_methods.h"
#include "rtl/byte_budget.h"
#include "rtl/live_stats.h"

namespace server {

/// Everything the parts of one server share: made first and gone last by the server container,
/// which hands each part a reference to what it uses. No library below the container keeps
/// state of its own beyond an object: two containers in one process share nothing.
struct Runtime {
  /// 4 GiB: three 64 MiB deltas parsed at once (16 times their bytes each), or a 256 MiB stream
  /// upload beside many small calls, and still room on a 24 GiB machine for everything else the
  /// server may hold (the README, "Sizing the memory").
  static constexpr size_t kDefaultTcpBufferedBytes = size_t{4} << 30;

  struct Limits {
    /// Live module instances of every transport together (InstanceLimit).
    size_t max_instances = datasnap::InstanceLimit::Options{}.max_instances;
    /// Bytes each upload accumulator may hold (the text half as many characters).
    size_t accumulator_bytes = picture_store::Accumulators::kDefaultMaxBytes;
    /// Reply bytes all DBX connections may leave unfetched together.
    size_t unfetched_reply_bytes = datasnap::tcp::ReplyBudget().cap();
    /// Request bytes all TCP/IP connections may hold together (0: no cap).
    size_t tcp_buffered_bytes = kDefaultTcpBufferedBytes;
  };

  explicit Runtime(const Limits& limits)
      : instances(datasnap::InstanceLimit::Options{limits.max_instances}),
        uploads(picture_store::Accumulators::kDefaultMaxBytes),
        tcp_buffered(limits.tcp_buffered_bytes) {
    uploads.SetMaxBytes(limits.accumulator_bytes);
    replies.set_cap(limits.unfetched_reply_bytes);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// What the module instances of TServerMethods1 share.
  picture_store::PictureShared pictures() { return {uploads, keys, openings}; }

  /// Counts what every transport and the database do.
  rtl::LiveStats stats;
  // The database health (db::Health: reachable or not, as connections and the probe find it)
  // joins here, before the parts that feed it.
  /// Caps the module instances (and so MySQL connections) of every transport together.
  datasnap::InstanceLimit instances;
  /// Reply bytes every DBX connection (TCP/IP and tunnel) has left for its clients to fetch.
  datasnap::tcp::ReplyBudget replies;
  /// The upload accumulators of ZeroGlobalString/BuildGlobalString and the buffer calls.
  picture_store::Accumulators uploads;
  /// What every TCP/IP connection holds of its client's requests: messages being read, values
  /// being gathered, and the parsers of running calls.
  rtl::ByteBudget tcp_buffered;
  /// The keys the table copies' storing calls are sending or stored lately, per table.
  dataset::KeyBook keys;
  /// Each table's shared read of its columns and row count.
  dataset::TableOpenings openings;
};

}  // namespace server
