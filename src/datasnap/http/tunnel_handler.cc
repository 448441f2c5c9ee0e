#include "datasnap/http/tunnel_handler.h"

#include <boost/asio/post.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "datasnap/http/http_target.h"
#include "datasnap/http/tunnel_policy.h"
#include "logging/log.h"

namespace datasnap::http {
namespace {

namespace net = boost::asio;

/// What the query says of the session: absent, a number, or something that names no session.
struct NamedId {
  bool present = false;
  std::optional<uint32_t> id;
};

NamedId SessionOf(std::string_view query) {
  for (std::string_view key : tunnel_policy::kSessionKeys) {
    std::optional<std::string> text = QueryValue(query, key);
    if (!text) continue;
    uint32_t id = 0;
    auto res = std::from_chars(text->data(), text->data() + text->size(), id);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) return {true, {}};
    return {true, id};
  }
  return {};
}

size_t CountOf(std::string_view query, size_t buffer_kb) {
  std::optional<std::string> text = QueryValue(query, tunnel_policy::kCountKey);
  int64_t count = 0;
  if (text) {
    auto res = std::from_chars(text->data(), text->data() + text->size(), count);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) count = 0;
  }
  if (count <= 0) return tunnel_policy::DefaultCount(buffer_kb);
  return std::min(static_cast<size_t>(count), tunnel_policy::kMaxCount);
}

/// A request waiting for its session or its timer, whichever comes first. Both complete on the
/// connection's strand, so `fired` needs no lock.
struct Pending {
  Pending(net::steady_timer& t, std::function<HttpReply(bool)> a, TunnelHandler::Done d)
      : timer(t), executor(t.get_executor()), answer(std::move(a)), done(std::move(d)) {}

  /// The connection's; touched only while `done` (which keeps the connection) is still here.
  net::steady_timer& timer;
  /// The connection's strand, which outlives the connection in the session's hooks.
  net::steady_timer::executor_type executor;
  /// The answer; its argument is false when a read is to take nothing.
  std::function<HttpReply(bool take)> answer;
  TunnelHandler::Done done;
  bool fired = false;

  void Complete(bool take) {
    if (fired) return;
    fired = true;
    timer.cancel();
    // The session may keep this a while longer; it must not keep the connection or itself.
    auto a = std::move(answer);
    auto d = std::move(done);
    answer = nullptr;
    done = nullptr;
    d(a(take));
  }

  /// Answers with `reply` instead; nothing else will.
  void Refuse(HttpReply reply) {
    fired = true;
    auto d = std::move(done);
    answer = nullptr;
    done = nullptr;
    d(std::move(reply));
  }
};

/// Arms the timer: after `wait` the request is answered with what there is. A cancelled timer
/// means the connection is closing: a read then takes nothing, leaving it for the next read.
void Arm(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds wait) {
  pending->timer.expires_after(wait);
  pending->timer.async_wait([pending](const boost::system::error_code& ec) {
    pending->Complete(ec != net::error::operation_aborted);
  });
}

/// Completes `pending` on the connection's strand, from any thread.
void CompleteLater(const std::shared_ptr<Pending>& pending, bool take) {
  net::post(pending->executor, [pending, take] { pending->Complete(take); });
}

}  // namespace

void TunnelHandler::Handle(const RoutedRequest& request, std::string_view address, std::string body,
                           BodyBudget::Charge charge, net::steady_timer& timer, Done done,
                           bool authenticated) {
  std::string_view query = request.query;
  switch (request.verb) {
    case Verb::kPost:
    case Verb::kPut:
      return Write(query, address, std::move(body), std::move(charge), timer, std::move(done),
                   authenticated);
    case Verb::kGet:
      return Read(query, address, timer, std::move(done), authenticated);
    case Verb::kDelete:
      break;
  }
  done(HttpReply::Of(http_policy::kNotImplemented));
}

void TunnelHandler::Write(std::string_view query, std::string_view address, std::string body,
                          BodyBudget::Charge charge, net::steady_timer& timer, Done done,
                          bool authenticated) {
  NamedId named = SessionOf(query);
  std::shared_ptr<TunnelSession> session;
  const bool opens = !named.present || named.id == tunnel_policy::kNewSession;
  if (!opens && Owing(address, timer, done)) return;
  if (opens) {
    session = sessions_.Open(address);
    if (!session) {
      static logging::Throttle refused;
      static spdlog::logger& log = logging::Get("http");
      if (log.should_log(spdlog::level::warn)) {
        logging::Throttled(log, spdlog::level::warn, refused,
                           fmt::format("a tunnel session for {} is refused: the session limit "
                                       "is reached",
                                       logging::Printable(address)));
      }
      return done(HttpReply::Of(http_policy::kBusy));
    }
  } else if (named.id) {
    session = sessions_.Find(*named.id);
  }
  if (!session) return Unknown(address, timer, std::move(done));
  if (authenticated) session->MarkAuthenticated();

  size_t count = body.size();
  auto answer = [session, count](bool) {
    HttpReply r = HttpReply::Json(200, tunnel_policy::WriteAnswer(count, session->id()));
    r.close = session->ended();
    return r;
  };
  auto pending = std::make_shared<Pending>(timer, std::move(answer), std::move(done));
  // The answer waits until the bytes are handled, so the one after a disconnect says "close".
  // Nothing runs on this strand before Arm, so an early hook still finds the timer armed.
  bool queued = session->Write(std::move(body), std::move(charge),
                               [pending] { CompleteLater(pending, true); });
  if (!queued) return pending->Refuse(HttpReply::Of(http_policy::kUnavailable));
  Arm(pending, wait_);
}

void TunnelHandler::Read(std::string_view query, std::string_view address, net::steady_timer& timer,
                         Done done, bool authenticated) {
  if (Owing(address, timer, done)) return;
  NamedId named = SessionOf(query);
  std::shared_ptr<TunnelSession> session;
  if (named.id && *named.id != tunnel_policy::kNewSession) session = sessions_.Find(*named.id);
  if (!session) return Unknown(address, timer, std::move(done));
  if (authenticated) session->MarkAuthenticated();

  size_t count = CountOf(query, buffer_kb_);
  auto answer = [session, count](bool take) {
    HttpReply r;
    r.content_type = http_policy::kBytesContentType;
    if (take) r.body = session->Take(count);
    r.close = session->ended();
    return r;
  };
  if (session->has_output() || session->ended()) return done(answer(true));
  auto pending = std::make_shared<Pending>(timer, std::move(answer), std::move(done));
  Arm(pending, wait_);
  session->WhenReadable([pending](TunnelSession::Wake wake) {
    CompleteLater(pending, wake == TunnelSession::Wake::kReadable);
  });
}

namespace {

/// Answers "session expired" after `delay`, on the connection's timer: a client that keeps
/// guessing holds no thread. A connection closing meanwhile still gets its answer (it drops it).
void RefuseAfter(std::chrono::milliseconds delay, net::steady_timer& timer,
                 TunnelHandler::Done done) {
  if (delay.count() <= 0) return done(HttpReply::Of(http_policy::kSessionExpired));
  timer.expires_after(delay);
  timer.async_wait([done = std::move(done)](const boost::system::error_code&) {
    done(HttpReply::Of(http_policy::kSessionExpired));
  });
}

}  // namespace

void TunnelHandler::Unknown(std::string_view address, net::steady_timer& timer, Done done) {
  const std::chrono::milliseconds delay =
      guesses_ ? guesses_->UnknownSession(std::string(address)) : std::chrono::milliseconds(0);
  RefuseAfter(delay, timer, std::move(done));
}

bool TunnelHandler::Owing(std::string_view address, net::steady_timer& timer, Done& done) {
  if (!guesses_) return false;
  const std::chrono::milliseconds owed = guesses_->Owed(std::string(address));
  if (owed.count() <= 0) return false;
  RefuseAfter(owed, timer, std::move(done));
  return true;
}

}  // namespace datasnap::http
