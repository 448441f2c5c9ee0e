#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "dataset/key_book.h"
#include "dataset/table_openings.h"
#include "datasnap/authentication.h"
#include "datasnap/instance_limit.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/reply_budget.h"
#include "db/health.h"
#include "picture_store/accumulators.h"
#include "picture_store/server_methods.h"
#include "picture_store/uploads.h"
#include "rtl/byte_budget.h"
#include "rtl/live_stats.h"

namespace server {

/// Everything the parts of one server share: made first and gone last by the server container,
/// which hands each part a reference to what it uses. No library below the container keeps
/// state of its own beyond an object: two containers in one process share nothing.
struct Runtime {
  /// 4 GiB: three 64 MiB deltas parsed at once (16 times their bytes each), or a 256 MiB stream
  /// upload beside many small calls, and still room on a 24 GiB machine for everything else the
  /// server may hold (doc/limits.md, "Sizing the memory").
  static constexpr size_t kDefaultTcpBufferedBytes = size_t{4} << 30;

  struct Limits {
    /// Live module instances of every transport together (InstanceLimit).
    size_t max_instances = datasnap::InstanceLimit::Options{}.max_instances;
    /// Bytes each upload accumulator may hold (the text half as many characters).
    size_t accumulator_bytes = picture_store::Accumulators::kDefaultMaxBytes;
    /// Reply bytes all DBX connections may leave unfetched together.
    size_t unfetched_reply_bytes = datasnap::tcp::ReplyBudget().cap();
    /// The longest a table's kept row count goes without being read again (zero: only after
    /// another writer showed).
    std::chrono::seconds row_count_refresh = dataset::TableOpenings::Options{}.refresh;
    /// Bytes every upload accumulator may hold together; 0: a few times accumulator_bytes.
    size_t accumulator_total_bytes = 0;
    /// Whether the upload accumulators are the process's or each client's.
    picture_store::AccumulatorMode accumulators = picture_store::AccumulatorMode::kProcess;
    /// Request bytes all TCP/IP connections may hold together (0: no cap).
    size_t tcp_buffered_bytes = kDefaultTcpBufferedBytes;
    /// The longest pause of an address whose TCP/IP request found no room in tcp_buffered
    /// (zero: no pause).
    std::chrono::seconds tcp_refused_pause = datasnap::tcp::kRefusedPauseLongest;
  };

  /// `database_target`: where and as whom the server reaches MySQL, for the health's log lines.
  Runtime(const Limits& limits, std::string database_target)
      : database(std::move(database_target)),
        instances(datasnap::InstanceLimit::Options{limits.max_instances}),
        uploads(picture_store::Uploads::Options{limits.accumulators, limits.accumulator_bytes,
                                                limits.accumulator_total_bytes}),
        tcp_buffered(limits.tcp_buffered_bytes),
        tcp_paused(datasnap::tcp::RefusedPauseOptions(limits.tcp_refused_pause)),
        tcp_pausing(limits.tcp_refused_pause.count() > 0),
        openings(dataset::TableOpenings::Options{limits.row_count_refresh}) {
    replies.set_cap(limits.unfetched_reply_bytes);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// What the module instances of TServerMethods1 share.
  picture_store::PictureShared pictures() { return {uploads, keys, openings}; }

  /// Counts what every transport and the database do.
  rtl::LiveStats stats;
  /// Whether the database serves: fed by every MySQL connection and the probe, read by the
  /// window, the metrics, /healthz, readiness and the log.
  db::Health database;
  /// Caps the module instances (and so MySQL connections) of every transport together.
  datasnap::InstanceLimit instances;
  /// Reply bytes every DBX connection (TCP/IP and tunnel) has left for its clients to fetch.
  datasnap::tcp::ReplyBudget replies;
  /// The upload accumulators of ZeroGlobalString/BuildGlobalString and the buffer calls: the
  /// process's pair, and each client's own when they are kept per client.
  picture_store::Uploads uploads;
  /// What every TCP/IP connection holds of its client's requests: messages being read, values
  /// being gathered, and the parsers of running calls.
  rtl::ByteBudget tcp_buffered;
  /// The addresses paused after tcp_buffered refused one of their requests, when tcp_pausing.
  datasnap::LoginThrottle tcp_paused;
  const bool tcp_pausing;
  /// The keys the table copies' storing calls are sending or stored lately, per table.
  dataset::KeyBook keys;
  /// Each table's shared read of its columns and its kept row count, read again in the
  /// background once the container starts that (TableOpenings::StartReading).
  dataset::TableOpenings openings;
};

}  // namespace server
