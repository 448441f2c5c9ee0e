#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datasnap/channel.h"
#include "datasnap/method_table.h"
#include "db/health.h"
#include "rtl/live_stats.h"

namespace server {

/// Everything the metrics page shows, read at the moment it is asked for.
struct MetricsSources {
  const rtl::LiveStats& stats;
  /// Names the methods the stats count by number.
  const datasnap::MethodTable& table;
  size_t tcp_connections = 0;
  size_t http_connections = 0;
  size_t tunnel_sessions = 0;
  /// Live module instances by channel (datasnap::Channel's order).
  std::array<size_t, datasnap::kChannelCount> instances{};
  /// The upload accumulator pairs held and their bytes (a text's characters two bytes each), by
  /// scope: "process", and each kind of client's own ("tcp", "rest", "tunnel").
  struct Accumulators {
    std::string scope;
    size_t pairs = 0;
    size_t bytes = 0;
  };
  std::vector<Accumulators> accumulators;
  /// Uploads in the process's accumulators that another client's pieces or zeroings mixed into.
  uint64_t upload_interleavings = 0;
  /// Whether the database serves.
  db::Health::State database = db::Health::State::kUnknown;
};

/// The metrics page in the Prometheus text format, version 0.0.4. A method appears once it has
/// been called over a transport; calls of methods the server does not have appear together under
/// the method label kUnknownMethodLabel.
std::string MetricsText(const MetricsSources& sources);

/// The method label of the calls of methods the server does not have: never the client's text,
/// which would make a label of its own for every name a client sends. No remote name looks like
/// it, since every one has a dot.
inline constexpr const char* kUnknownMethodLabel = "unknown";

}  // namespace server
