#include "db/reachability.h"

#include <atomic>
#include <mutex>

#include "logging/log.h"

namespace db {
namespace {

std::atomic<Reachability> state{Reachability::kUnknown};
/// Keeps the check and the line of one change together, so lines come in the order of changes.
std::mutex change_mutex;

}  // namespace

Reachability LastReachability() { return state.load(std::memory_order_relaxed); }

std::string Describe(const ConnectParams& p) {
  std::string where = p.socket.empty() ? p.host + ":" + std::to_string(p.port == 0 ? 3306 : p.port)
                                       : "socket " + p.socket;
  return where + " as " + p.user;
}

void NoteConnect(const ConnectParams& params, std::string_view error) {
  const Reachability now = error.empty() ? Reachability::kReachable : Reachability::kUnreachable;
  // The usual case, no change, costs one load.
  if (state.load(std::memory_order_relaxed) == now) return;
  std::lock_guard lock(change_mutex);
  const Reachability before = state.exchange(now, std::memory_order_relaxed);
  if (before == now) return;
  static spdlog::logger& log = logging::Get("db");
  if (now == Reachability::kUnreachable) {
    log.error("MySQL at {} is unreachable: {}", Describe(params), logging::Printable(error));
  } else if (before == Reachability::kUnreachable) {
    log.info("MySQL at {} is reachable again", Describe(params));
  } else {
    log.info("MySQL at {} answers", Describe(params));
  }
}

}  // namespace db
