#include "datasnap/http/tunnel_handler.h"

#include <boost/asio/post.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "datasnap/http/http_target.h"
#include "datasnap/http/tunnel_policy.h"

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

HttpReply Expired() {
  HttpReply r =
      HttpReply::Json(rest_policy::kSessionExpiredStatus, rest_policy::kSessionExpiredBody);
  r.reason = rest_policy::kSessionExpiredReason;
  return r;
}

/// A request waiting for its session or its timer, whichever comes first. Both complete on the
/// connection's strand, so `fired` needs no lock.
struct Pending {
  net::steady_timer& timer;
  std::function<void()> finish;
  bool fired = false;

  void Complete() {
    if (fired) return;
    fired = true;
    timer.cancel();
    // The session may keep this hook a while longer; it must not keep the connection.
    std::function<void()> f = std::move(finish);
    finish = nullptr;
    f();
  }
};

/// Arms `timer` for `wait` and returns the hook the session calls when it is done.
std::function<void()> Arm(net::steady_timer& timer, std::chrono::milliseconds wait,
                          std::function<void()> finish) {
  auto pending = std::make_shared<Pending>(Pending{timer, std::move(finish)});
  timer.expires_after(wait);
  timer.async_wait([pending](const boost::system::error_code&) { pending->Complete(); });
  auto executor = timer.get_executor();
  return [pending, executor] { net::post(executor, [pending] { pending->Complete(); }); };
}

}  // namespace

void TunnelHandler::Handle(Verb verb, std::string_view query, std::string body,
                           net::steady_timer& timer, Done done) {
  switch (verb) {
    case Verb::kPost:
    case Verb::kPut:
      return Write(query, std::move(body), timer, std::move(done));
    case Verb::kGet:
      return Read(query, timer, std::move(done));
    case Verb::kDelete:
      break;
  }
  done(HttpReply::Json(501, rest_policy::kNotImplementedBody));
}

void TunnelHandler::Write(std::string_view query, std::string body, net::steady_timer& timer,
                          Done done) {
  NamedId named = SessionOf(query);
  std::shared_ptr<TunnelSession> session;
  if (!named.present || named.id == tunnel_policy::kNewSession) {
    session = sessions_.Open();
    if (!session) return done(HttpReply::Json(503, rest_policy::kBusyBody));
  } else if (named.id) {
    session = sessions_.Find(*named.id);
  }
  if (!session) return done(Expired());

  size_t count = body.size();
  auto finish = [session, count, done = std::move(done)] {
    HttpReply r = HttpReply::Json(200, tunnel_policy::WriteAnswer(count, session->id()));
    r.close = session->ended();
    done(std::move(r));
  };
  // The answer waits until the bytes are handled, so the one after a disconnect says "close".
  session->Write(std::move(body), Arm(timer, wait_, std::move(finish)));
}

void TunnelHandler::Read(std::string_view query, net::steady_timer& timer, Done done) {
  NamedId named = SessionOf(query);
  std::shared_ptr<TunnelSession> session;
  if (named.id && *named.id != tunnel_policy::kNewSession) session = sessions_.Find(*named.id);
  if (!session) return done(Expired());

  size_t count = CountOf(query, buffer_kb_);
  auto finish = [session, count, done = std::move(done)] {
    HttpReply r;
    r.content_type = rest_policy::kBytesContentType;
    r.body = session->Take(count);
    r.close = session->ended();
    done(std::move(r));
  };
  if (session->has_output() || session->ended()) return finish();
  session->WhenReadable(Arm(timer, wait_, std::move(finish)));
}

}  // namespace datasnap::http
