#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "datasnap/authentication.h"
#include "datasnap/http/body_budget.h"
#include "datasnap/http/http_reply.h"
#include "datasnap/http/routed_request.h"
#include "datasnap/http/tunnel_registry.h"

namespace datasnap::http {

/// The HTTP side of the tunnel: writes hand a body to a session, reads take what it answered.
/// Neither blocks a socket thread; a wait runs on the connection's timer.
class TunnelHandler {
 public:
  using Done = std::function<void(HttpReply)>;

  /// `guesses` (null: none) counts requests naming a session that does not exist against their
  /// address, as failed logins; an address in back-off is refused before its session is looked
  /// up, and each refusal waits as a refused login does. It must outlive this.
  TunnelHandler(TunnelRegistry& sessions, size_t buffer_kb, std::chrono::milliseconds wait,
                Authentication* guesses = nullptr)
      : sessions_(sessions), buffer_kb_(buffer_kb), wait_(wait), guesses_(guesses) {}

  /// Answers one request routed to the tunnel, from the client at `address`; `body` goes to the
  /// session with what it holds of the body budget. `done` runs exactly once, from a handler of
  /// `timer`'s executor (the connection's strand) or before Handle returns; Handle runs on that
  /// strand. Cancelling `timer` ends a wait early: the connection is closing, so a read takes
  /// nothing.
  /// `authenticated`: the request carried valid HTTP Basic credentials, which let its session's
  /// client in whatever its connect says.
  void Handle(const RoutedRequest& request, std::string_view address, std::string body,
              BodyBudget::Charge charge, boost::asio::steady_timer& timer, Done done,
              bool authenticated = false);

 private:
  void Write(std::string_view query, std::string_view address, std::string body,
             BodyBudget::Charge charge, boost::asio::steady_timer& timer, Done done,
             bool authenticated);
  void Read(std::string_view query, std::string_view address, boost::asio::steady_timer& timer,
            Done done, bool authenticated);
  /// Answers a request naming no live session from `address`, after the wait its address owes.
  void Unknown(std::string_view address, boost::asio::steady_timer& timer, Done done);
  /// True (and `done` is answered) when `address` is in back-off.
  bool Owing(std::string_view address, boost::asio::steady_timer& timer, Done& done);

  TunnelRegistry& sessions_;
  /// BufferKBSize: a read's default count.
  const size_t buffer_kb_;
  /// How long a request waits for its session.
  const std::chrono::milliseconds wait_;
  Authentication* const guesses_;
};

}  // namespace datasnap::http
