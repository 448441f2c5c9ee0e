#include "db/health.h"

#include "db/connection.h"
#include "logging/log.h"

namespace db {

Health::Health(std::string target) : target_(std::move(target)) {}

void Health::Served(uint64_t ticket) {
  // The usual case, up and staying up, costs one load.
  if (state() == State::kUp) return;
  std::lock_guard lock(mutex_);
  if (failures_.load(std::memory_order_relaxed) != ticket) return;  // a failure came meanwhile
  Move(State::kUp, 0, {});
}

void Health::Unreachable(std::string_view reason) {
  std::lock_guard lock(mutex_);
  failures_.fetch_add(1, std::memory_order_release);
  Move(State::kUnreachable, 0, reason);
}

void Health::Refused(unsigned code, std::string_view reason) {
  std::lock_guard lock(mutex_);
  failures_.fetch_add(1, std::memory_order_release);
  Move(State::kRefuses, code, reason);
}

Health::Reading Health::reading() const {
  std::lock_guard lock(mutex_);
  const State state = state_.load(std::memory_order_relaxed);
  return {state, reason_, state == State::kRefuses ? code_ : 0};
}

const char* Health::Name(State state) {
  switch (state) {
    case State::kUp:
      return "up";
    case State::kRefuses:
      return "refuses";
    case State::kUnreachable:
      return "unreachable";
    case State::kUnknown:
      break;
  }
  return "unknown";
}

void Health::Move(State to, unsigned code, std::string_view reason) {
  const State from = state_.load(std::memory_order_relaxed);
  // The reason is kept fresh for the readers; the log hears only of a change. While refusing,
  // another refusal (a login refused, then the table missing) is a change of its own.
  const bool changed = from != to || (to == State::kRefuses && code != code_);
  reason_ = std::string(reason.empty() && to != State::kUp ? "no reason given" : reason);
  code_ = code;
  state_.store(to, std::memory_order_release);
  if (!changed) return;
  static spdlog::logger& log = logging::Get("db");
  const std::string why = logging::Printable(reason_);
  switch (to) {
    case State::kUp:
      if (from == State::kUnreachable) {
        log.info("MySQL at {} is reachable again", target_);
      } else if (from == State::kRefuses) {
        log.info("MySQL at {} serves statements again", target_);
      } else {
        log.info("MySQL at {} answers", target_);
      }
      break;
    case State::kRefuses:
      // A table not made yet is an operator's next step, not a fault of the server.
      log.log(code == code::kNoSuchTable ? spdlog::level::warn : spdlog::level::err,
              "MySQL at {} answers but refuses: {}", target_, why);
      break;
    case State::kUnreachable:
      log.error("MySQL at {} is unreachable: {}", target_, why);
      break;
    case State::kUnknown:
      break;
  }
}

}  // namespace db
