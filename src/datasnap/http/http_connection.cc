#include "datasnap/http/http_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "datasnap/call_log.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/failure_report.h"
#include "datasnap/http/http_target.h"
#include "datasnap/http/rest_values.h"
#include "logging/log.h"

namespace datasnap::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/// RFC 1123 date in GMT, spelled without the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<Verb> VerbOf(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return Verb::kGet;
    case bhttp::verb::post:
      return Verb::kPost;
    case bhttp::verb::put:
      return Verb::kPut;
    case bhttp::verb::delete_:
      return Verb::kDelete;
    default:
      return std::nullopt;
  }
}

/// The request's Pragma headers, joined by ','.
std::string JoinedPragma(const bhttp::fields& header) {
  std::string pragma;
  auto [first, last] = header.equal_range(bhttp::field::pragma);
  for (auto f = first; f != last; ++f) {
    if (!pragma.empty()) pragma += ',';
    pragma.append(f->value().data(), f->value().size());
  }
  return pragma;
}

/// `answer`, closing the connection after it.
HttpReply Refusal(const http_policy::Answer& answer) {
  HttpReply r = HttpReply::Of(answer);
  r.close = true;
  return r;
}

/// The client's address: IPv4 clients reaching an IPv6 socket count as their IPv4 address.
std::string AddressOf(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

spdlog::logger& Log() {
  static spdlog::logger& log = logging::Get("http");
  return log;
}

/// A request the service refuses for a limit: one line, rate-limited, for the statuses that say
/// a limit was hit (413, 431, 503).
void LogRefusal(const std::string& client, const HttpReply& reply) {
  if (reply.status != 413 && reply.status != 431 && reply.status != 503) return;
  if (!Log().should_log(spdlog::level::warn)) return;
  static logging::Throttle refused;
  logging::Throttled(Log(), spdlog::level::warn, refused,
                     fmt::format("a request from {} is refused with {}: a limit is reached",
                                 client.empty() ? "-" : client, reply.status));
}

/// A time as the common log format writes it: [10/Oct/2000:13:55:36 -0700], local time.
std::string CommonLogTime() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const long offset = tm.tm_gmtoff / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return buf;
}

/// The request line as the access log quotes it: what the client sent, with '"', '\\' and
/// anything unprintable escaped, so that no request can forge a field or a line.
std::string QuotedRequestLine(std::string_view method, std::string_view target, unsigned version) {
  std::string line;
  auto add = [&](std::string_view part) {
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        line += '\\';
        line += c;
      } else if (u < 0x20 || u >= 0x7f) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        line += hex;
      } else {
        line += c;
      }
    }
  };
  add(method);
  line += ' ';
  add(target);
  char v[32];
  std::snprintf(v, sizeof v, " HTTP/%u.%u", version / 10, version % 10);
  line += v;
  return line;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// How the request's Transfer-Encoding frames its body. Only chunked alone is read; the parser
/// takes a list that does not end in chunked for a request without a body, and would read what
/// follows as the next request.
enum class Framing { kRead, kUnknownEnd, kUnknownCoding };

Framing FramingOf(const bhttp::fields& header) {
  auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return Framing::kRead;
  size_t codings = 0, chunked = 0;
  bool last_chunked = false;
  for (auto f = first; f != last; ++f) {
    std::string_view list(f->value().data(), f->value().size());
    for (;;) {
      size_t comma = list.find(',');
      std::string_view item = Trimmed(list.substr(0, comma));
      item = Trimmed(item.substr(0, item.find(';')));
      if (!item.empty()) {
        ++codings;
        last_chunked = EqualsNoCase(item, "chunked");
        chunked += last_chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!last_chunked || chunked > 1) return Framing::kUnknownEnd;
  if (codings > 1) return Framing::kUnknownCoding;
  return Framing::kRead;
}

/// A socket held out of Asio's sight, as Beast's blocking reads and writes take a stream: never
/// waits, a step that would is `would_block`.
class HeldSocket {
 public:
  explicit HeldSocket(int fd) : fd_(fd) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
      } else {
        ec = beast::error_code(errno, boost::system::system_category());
        if (errno == EAGAIN || errno == EWOULDBLOCK) ec = net::error::would_block;
      }
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec parts[16];
    int count = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (count == 16) break;
      if (b.size() == 0) continue;
      parts[count].iov_base = const_cast<void*>(b.data());
      parts[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    ec = beast::error_code(errno, boost::system::system_category());
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = net::error::would_block;
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

/// The host a Host header names, without its port, in lower case.
std::string HostOf(std::string_view value) {
  value = Trimmed(value);
  std::string host;
  if (!value.empty() && value.front() == '[') {
    host = std::string(value.substr(0, value.find(']') + 1));
  } else {
    host = std::string(value.substr(0, value.find(':')));
  }
  for (char& c : host) c = rtl::LowerAscii(c);
  if (!host.empty() && host.back() == '.') host.pop_back();  // the root's dot names the same host
  return host;
}

}  // namespace

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& allowed) {
  const std::string host = HostOf(host_header);
  for (const std::string& a : allowed) {
    if (host == a) return true;
  }
  return false;
}

bool OriginAllowed(std::string_view origin_header, const std::vector<std::string>& allowed) {
  std::string origin(Trimmed(origin_header));
  for (char& c : origin) c = rtl::LowerAscii(c);
  for (const std::string& a : allowed) {
    if (origin == a) return true;
  }
  return false;
}

bool CrossSiteFetch(std::string_view sec_fetch_site) {
  const std::string_view site = Trimmed(sec_fetch_site);
  return rtl::EqualsNoCase(site, "cross-site") || rtl::EqualsNoCase(site, "same-site");
}

HttpConnection::HttpConnection(HttpStream&& stream, HttpEnvironment& env)
    : stream_(std::move(stream)), wait_timer_(stream_.get_executor()), env_(env) {
  client_ = AddressOf(stream_.socket());
}

HttpConnection::~HttpConnection() { env_.connections.Remove(this); }

void HttpConnection::Run() {
  if (!env_.connections.Add(shared_from_this())) return Close();
  // Start on the strand: the accepting thread is not ours to use.
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(
                    stream_.is_tls() ? &HttpConnection::DoHandshake : &HttpConnection::DoReadHeader,
                    shared_from_this()));
}

void HttpConnection::DoHandshake() {
  if (closed_) return;
  // The handshake and the first header share the idle limit, as a slow header alone would.
  stream_.expires_after(env_.options.idle_timeout);
  header_deadline_set_ = true;
  stream_.async_handshake(
      beast::bind_front_handler(&HttpConnection::OnHandshake, shared_from_this()));
}

void HttpConnection::OnHandshake(beast::error_code ec) {
  if (ec) return DoClose();  // no TLS, an old protocol version, or too slow: nothing to answer
  DoReadHeader();
}

void HttpConnection::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

void HttpConnection::OpenParser() {
  answered_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(env_.options.max_header_bytes));
  parser_->body_limit(env_.options.max_body_bytes);
  RequestBody::value_type& body = parser_->get().body();
  body.charge = env_.bodies.Open();
  body.reserve = env_.options.body_reserve_bytes;
}

void HttpConnection::DoReadHeader() {
  if (closed_) return;
  OpenParser();
  ContinueHeader();
}

void HttpConnection::ContinueHeader() {
  if (closed_) return;
  // An idle connection and a slow header share one limit.
  if (!header_deadline_set_) stream_.expires_after(env_.options.idle_timeout);
  header_deadline_set_ = false;
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      beast::bind_front_handler(&HttpConnection::OnReadHeader, shared_from_this()));
}

void HttpConnection::OnReadHeader(beast::error_code ec, std::size_t) {
  if (ec) return Fail(ec, Step::kRead);
  if (std::optional<HttpReply> refusal = CheckBody()) {
    head_ = false;
    parser_.reset();
    return DoWrite(std::move(*refusal));
  }
  const auto& header = parser_->get();
  auto expect = header.find(bhttp::field::expect);
  if (expect != header.end() && EqualsNoCase(expect->value(), "100-continue") &&
      !parser_->is_done()) {
    // Clients such as curl hold a large body back until they hear this.
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    stream_.expires_after(env_.options.body_timeout);
    bhttp::async_write(stream_, *cont,
                       [self = shared_from_this(), cont](beast::error_code e, std::size_t n) {
                         self->OnContinueWritten(e, n);
                       });
    return;
  }
  DoReadBody();
}

std::optional<HttpReply> HttpConnection::CheckBody() {
  switch (FramingOf(parser_->get())) {
    case Framing::kRead:
      break;
    case Framing::kUnknownEnd:
      return Refusal(http_policy::kBadRequest);
    case Framing::kUnknownCoding:
      return Refusal(http_policy::kNotImplemented);
  }
  // A declared length that finds no room now is refused before its bytes come (and before a
  // 100-continue asks for them); one that does is charged as its bytes arrive, so that a sender
  // that declares much and sends little holds little.
  boost::optional<std::uint64_t> length = parser_->content_length();
  if (length && !env_.bodies.Fits(static_cast<size_t>(*length))) {
    return Refusal(http_policy::kUnavailable);
  }
  return std::nullopt;
}

void HttpConnection::OnContinueWritten(beast::error_code ec, std::size_t) {
  if (ec) return Fail(ec, Step::kWrite);
  DoReadBody();
}

void HttpConnection::DoReadBody() {
  if (parser_->is_done()) return Dispatch();
  body_start_ = std::chrono::steady_clock::now();
  body_read_ = 0;
  ReadBodyPart();
}

void HttpConnection::ReadBodyPart() {
  // The body's whole time runs from its start; a body slower than the least pace ends when it
  // falls behind it, which the bytes come so far tell.
  auto deadline = body_start_ + env_.options.body_timeout;
  if (const size_t rate = env_.options.min_body_bytes_per_second; rate != 0) {
    const auto paid = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(parser_->get().body().bytes.size()) /
                                      static_cast<double>(rate)));
    deadline = std::min(deadline, body_start_ + env_.options.body_rate_grace + paid);
  }
  const auto now = std::chrono::steady_clock::now();
  stream_.expires_after(deadline > now ? deadline - now : std::chrono::steady_clock::duration(0));
  // A read takes what the buffer has room for: a body that keeps filling it gets a larger one,
  // so a large body arrives in a few reads, while a slow one keeps its small buffer.
  const size_t room = buffer_.capacity() - buffer_.size();
  if (body_read_ >= room / 2 && buffer_.capacity() < kLargestBodyRead) {
    buffer_.reserve(std::min(kLargestBodyRead, std::max<size_t>(buffer_.capacity() * 2, 4096)));
  }
  body_read_ = parser_->get().body().bytes.size();
  bhttp::async_read_some(
      stream_, buffer_, *parser_,
      beast::bind_front_handler(&HttpConnection::OnReadBody, shared_from_this()));
}

void HttpConnection::OnReadBody(beast::error_code ec, std::size_t) {
  if (ec) return Fail(ec, Step::kRead);
  body_read_ = parser_->get().body().bytes.size() - body_read_;
  if (!parser_->is_done()) return ReadBodyPart();
  Dispatch();
}

template <class F>
void HttpConnection::Answering(F&& step) {
  try {
    step();
  } catch (...) {
    // No memory or no thread for it: this request is refused, the service goes on.
    ReportCaught("an HTTP request is refused");
    if (answered_) return;
    wait_timer_.cancel();  // a tunnel wait already armed ends; its answer comes too late
    head_ = false;
    DoWrite(Refusal(http_policy::kUnavailable));
  }
}

void HttpConnection::Dispatch() {
  Answering([this] { Route(); });
}

std::optional<HttpReply> HttpConnection::CheckHostAndOrigin() const {
  const HttpOptions& o = env_.options;
  if (!o.allowed_hosts.empty()) {
    auto host = request_.find(bhttp::field::host);
    // A request without one names no other host; HTTP/1.0 clients may leave it out.
    if (host != request_.end() && !HostAllowed(host->value(), o.allowed_hosts)) {
      return HttpReply::Of(http_policy::kMisdirected);
    }
  }
  if (!o.allowed_origins.empty()) {
    auto origin = request_.find(bhttp::field::origin);
    if (origin != request_.end()) {
      if (!OriginAllowed(origin->value(), o.allowed_origins)) {
        return HttpReply::Of(http_policy::kOriginRefused);
      }
    } else {
      // A browser leaves the Origin out of an image, a link followed or a form sent by GET, but
      // marks each with where it came from; DataSnap's clients send no such mark.
      auto [site, end] = request_.equal_range(bhttp::field::sec_fetch_site);
      for (; site != end; ++site) {
        if (CrossSiteFetch(site->value())) return HttpReply::Of(http_policy::kOriginRefused);
      }
    }
  }
  return std::nullopt;
}

void HttpConnection::Route() {
  stream_.expires_never();  // the answer may take a while; the call bounds itself
  TakeRequest();
  Decide();
}

void HttpConnection::TakeRequest() {
  request_ = parser_->release();
  parser_.reset();
  // A buffer grown for a body goes back once nothing of the next request is in it.
  if (buffer_.size() == 0 && buffer_.capacity() > kSmallBuffer) buffer_.shrink_to_fit();
  keep_alive_ = request_.keep_alive();
  head_ = request_.method() == bhttp::verb::head;
}

void HttpConnection::Decide() {
  if (std::optional<HttpReply> refusal = CheckHostAndOrigin()) {
    return DoWrite(std::move(*refusal));
  }
  std::optional<Verb> verb = VerbOf(request_.method());
  if (!verb) return DoWrite(HttpReply::Of(http_policy::kNotImplemented));
  const auto& target = request_.target();
  routed_ = RouteRequest(env_.table, *verb, std::string_view(target.data(), target.size()),
                         JoinedPragma(request_));
  authenticated_ = false;
  const bool served = routed_.context == Context::kRest || routed_.context == Context::kTunnel;
  if (served && !env_.options.basic_over_plain_http && env_.options.https_port &&
      !stream_.is_tls() && request_.find(bhttp::field::authorization) != request_.end()) {
    return DoWrite(Refusal(http_policy::kPlainCredentials));
  }
  if (served && env_.options.authentication && env_.options.authentication->enabled()) {
    auto header = request_.find(bhttp::field::authorization);
    if (header != request_.end()) {
      // Credentials that do not decode are wrong ones: they count and wait as those do.
      std::string user, password;
      if (!ParseBasicCredentials(header->value(), user, password)) {
        user.clear();
        password.clear();
      }
      return Login(std::move(user), std::move(password));
    }
  }
  Serve();
}

void HttpConnection::Login(std::string user, std::string password) {
  const char* transport =
      NamesOf(routed_.context == Context::kRest ? Channel::kRest : Channel::kTunnel).basic_login;
  auto check = [self = shared_from_this(), user = std::move(user), password = std::move(password),
                transport] {
    Authentication::Outcome outcome =
        self->env_.options.authentication->Login(user, password, self->client_, transport);
    net::post(self->stream_.get_executor(), [self, outcome] {
      self->Answering([&] {
        if (outcome.ok) {
          self->authenticated_ = true;
          return self->Serve();
        }
        if (outcome.delay.count() <= 0) return self->DoWrite(Unauthorized());
        // The wait runs on the connection's timer: a client that keeps guessing holds no
        // thread. A connection closing meanwhile cancels it and nothing is written.
        self->wait_timer_.expires_after(outcome.delay);
        self->wait_timer_.async_wait([self](const boost::system::error_code&) {
          self->Answering([&] { self->DoWrite(Unauthorized()); });
        });
      });
    });
  };
  if (!env_.calls.Post(std::move(check))) DoWrite(Refusal(http_policy::kUnavailable));
}

void HttpConnection::Serve() {
  switch (routed_.context) {
    case Context::kRest:
      // A call runs here while a thread set aside for that is free, so that io_threads always
      // drive the sockets; that thread then serves the requests that follow at once itself. Beyond
      // that a call that cannot block is answered here all the same, and one that may wait on MySQL
      // goes to a call thread, which does the same while no other call waits for one.
      if (InlineCalls::Slot slot(env_.inline_calls); slot) {
        return AnswerHere(CallRest(), nullptr);
      }
      if (!MayBlock(routed_)) return DoWrite(CallRest());
      if (!env_.calls.Post([self = shared_from_this()] {
            HttpReply reply = self->CallRest();
            self->AnswerHere(std::move(reply), &self->env_.calls);
          })) {
        DoWrite(Refusal(http_policy::kUnavailable));
      }
      return;
    case Context::kTunnel:
      env_.tunnel.Handle(
          routed_, client_, std::move(request_.body().bytes), std::move(request_.body().charge),
          wait_timer_,
          [self = shared_from_this()](HttpReply reply) { self->DoWrite(std::move(reply)); },
          authenticated_);
      return;
    case Context::kCache:  // nothing is cached: results always come inline
    case Context::kNone:
      break;
  }
  DoWrite(HttpReply::Of(http_policy::kNotFound));
}

HttpReply HttpConnection::CallRest() {
  const CallerScope caller(Channel::kRest, client_);
  try {
    return env_.rest.Handle(routed_, request_.body().bytes, authenticated_, client_);
  } catch (const std::exception& e) {
    // Only the session machinery can get here (no memory, no random source).
    return HttpReply::Json(http_policy::kFailedStatus, ErrorBody(e.what()));
  } catch (...) {
    return HttpReply::Json(http_policy::kFailedStatus, ErrorBody(dbx_text::kUnknownException));
  }
}

void HttpConnection::DoWrite(HttpReply reply) {
  bool close = false;
  if (!PrepareAnswer(std::move(reply), close)) return;
  stream_.expires_after(env_.options.body_timeout);
  bhttp::async_write(
      stream_, response_,
      beast::bind_front_handler(&HttpConnection::OnWrite, shared_from_this(), close));
}

template <class F>
void HttpConnection::OnStrand(F&& step) {
  HandBack();
  net::post(stream_.get_executor(),
            [self = shared_from_this(), step = std::forward<F>(step)]() mutable {
              if (self->closed_) return;
              self->Answering([&] { step(*self); });
            });
}

void HttpConnection::AnswerHere(HttpReply reply, const CallPool* pool) {
  int served = 0;
  try {
    for (;;) {
      bool close = false;
      if (!PrepareAnswer(std::move(reply), close)) return HandBack();
      if (!SendHere(close)) return;
      // A call thread goes back once other calls wait for one; the inline slot after a while.
      if (!ReadHere(pool, !pool && ++served >= kInlineRequestsInARow)) return;
      reply = CallRest();
    }
  } catch (...) {
    // No memory: this request is refused, as on the strand.
    ReportCaught("an HTTP request is refused");
    OnStrand([](HttpConnection& c) {
      if (c.answered_) return c.DoClose();
      c.head_ = false;
      c.DoWrite(Refusal(http_policy::kUnavailable));
    });
  }
}

bool HttpConnection::HoldLocked(bool out_of_sight) {
  if (closed_) return false;
  if (held_ >= 0 && (released_ || !out_of_sight)) return true;
  beast::error_code ec;
  if (!out_of_sight) {
    // Registered with the socket threads all the same: none of their reads or writes is under way
    // while a call runs, and Asio tries every operation at once before it waits for readiness,
    // so what is read here leaves nothing behind for it. A close waits for close_mutex_.
    held_ = stream_.socket().native_handle();
    return held_ >= 0;
  }
  // About to wait for the next request: out of the socket threads' sight, or each request would
  // wake one of them for nothing.
  protocol_family_ = stream_.socket().local_endpoint(ec).protocol();
  if (ec) return false;
  held_ = stream_.socket().release(ec);
  if (ec) {
    held_ = -1;
    return false;
  }
  released_ = true;
  return true;
}

void HttpConnection::HandBack() noexcept {
  std::lock_guard lock(close_mutex_);
  if (held_ < 0) return;
  const int fd = std::exchange(held_, -1);
  if (!std::exchange(released_, false)) return;  // never left the stream
  if (!closed_) {
    beast::error_code ec;
    stream_.socket().assign(protocol_family_, fd, ec);
    if (!ec) {
      stream_.socket().non_blocking(true, ec);
      return;
    }
  }
  ::close(fd);
}

bool HttpConnection::SendHere(bool close) {
  beast::error_code ec;
  {
    std::lock_guard lock(close_mutex_);
    if (stream_.is_tls()) {
      // TLS records must go out whole, so the socket stays with the SSL stream and its blocking
      // write runs here only when the socket has room for all of it at once.
      serializer_.reset();
      if (!closed_ && RoomToSend(AnswerBytes())) {
        serializer_.emplace(response_);
        stream_.socket().non_blocking(false, ec);
        if (!ec) bhttp::write(stream_, *serializer_, ec);
      }
    } else if (!HoldLocked(false)) {
      // Closed meanwhile, or the socket cannot be held: the strand writes as always.
      serializer_.reset();
    } else {
      serializer_.emplace(response_);
      HeldSocket socket(held_);
      bhttp::write(socket, *serializer_, ec);
    }
  }
  if (!serializer_) {
    OnStrand([close](HttpConnection& c) {
      c.stream_.expires_after(c.env_.options.body_timeout);
      bhttp::async_write(
          c.stream_, c.response_,
          beast::bind_front_handler(&HttpConnection::OnWrite, c.shared_from_this(), close));
    });
    return false;
  }
  if (ec == net::error::would_block) {
    // The socket took part of it: the strand writes the rest, within the write's time.
    OnStrand([close](HttpConnection& c) {
      c.stream_.expires_after(c.env_.options.body_timeout);
      bhttp::async_write(
          c.stream_, *c.serializer_,
          beast::bind_front_handler(&HttpConnection::OnWrite, c.shared_from_this(), close));
    });
    return false;
  }
  serializer_.reset();
  response_ = {};
  if (ec) {
    OnStrand([ec](HttpConnection& c) { c.Fail(ec, Step::kWrite); });
    return false;
  }
  if (close) {
    OnStrand([](HttpConnection& c) { c.DoLinger(); });
    return false;
  }
  return true;
}

bool HttpConnection::ReadHere(const CallPool* pool, bool yield) {
  OpenParser();
  // Not while other calls wait for a thread: this one goes back to serving them.
  if (yield || (pool && pool->backlogged())) {
    OnStrand([](HttpConnection& c) { c.ContinueHeader(); });
    return false;
  }
  beast::error_code ec;
  {
    // Held while the socket is polled and read, so that it is not closed meanwhile; a close
    // waits at most the poll's time.
    std::lock_guard lock(close_mutex_);
    const bool tls = stream_.is_tls();
    // Over TLS a read may have to answer the peer (an alert, a key update): only with room to.
    if (tls ? closed_ || !RoomToSend(kTlsReadRoom) : !HoldLocked(true)) {
      ec = net::error::would_block;
    } else {
      const int fd = tls ? stream_.socket().native_handle() : held_;
      // A request sent right behind the last one.
      bool ready = buffer_.size() > 0 || (tls && stream_.tls_pending());
      if (!ready) {
        pollfd wanted{fd, POLLIN, 0};
        const timespec wait{0, std::chrono::nanoseconds(kNextHttpRequestWait).count()};
        ready = ::ppoll(&wanted, 1, &wait, nullptr) == 1 && wanted.revents == POLLIN;
      }
      if (!ready) {
        ec = net::error::would_block;
      } else if (tls) {
        // Non-blocking, so that a header in parts goes back to the strand as over plain HTTP.
        stream_.socket().non_blocking(true, ec);
        if (!ec) bhttp::read_header(stream_, buffer_, *parser_, ec);
      } else {
        HeldSocket socket(held_);
        bhttp::read_header(socket, buffer_, *parser_, ec);
      }
    }
  }
  if (ec == net::error::would_block) {
    // Nothing yet, or a part of the header: the socket threads wait for the rest.
    OnStrand([](HttpConnection& c) { c.ContinueHeader(); });
    return false;
  }
  if (ec) {
    OnStrand([ec](HttpConnection& c) { c.Fail(ec, Step::kRead); });
    return false;
  }
  if (std::optional<HttpReply> refusal = CheckBody()) {
    OnStrand([refusal = std::move(*refusal)](HttpConnection& c) mutable {
      c.head_ = false;
      c.parser_.reset();
      c.DoWrite(std::move(refusal));
    });
    return false;
  }
  if (!parser_->is_done() && !ReadBodyHere()) return false;
  TakeRequest();
  bool here = !CheckHostAndOrigin();
  if (here) {
    std::optional<Verb> verb = VerbOf(request_.method());
    here = verb.has_value();
    if (here) {
      const auto& target = request_.target();
      routed_ = RouteRequest(env_.table, *verb, std::string_view(target.data(), target.size()),
                             JoinedPragma(request_));
      authenticated_ = false;
      const bool login = env_.options.authentication && env_.options.authentication->enabled() &&
                         request_.find(bhttp::field::authorization) != request_.end();
      here = routed_.context == Context::kRest && !login;
    }
  }
  if (!here) {
    OnStrand([](HttpConnection& c) { c.Decide(); });
    return false;
  }
  return true;
}

bool HttpConnection::ReadBodyHere() {
  const auto& header = parser_->get();
  if (stream_.is_tls() || header.find(bhttp::field::expect) != header.end()) {
    // A body over TLS, or one held back for a 100-continue: as the strand reads one.
    OnStrand([](HttpConnection& c) { c.OnReadHeader({}, 0); });
    return false;
  }
  // Read here while its bytes keep coming, charged to the budgets as the strand charges them; a
  // pause longer than the wait for a next request leaves the rest to the strand, within the
  // body's time counted from here.
  body_start_ = std::chrono::steady_clock::now();
  if (buffer_.capacity() < kLargestBodyRead) buffer_.reserve(kLargestBodyRead);
  beast::error_code ec;
  while (!parser_->is_done()) {
    std::lock_guard lock(close_mutex_);
    if (!HoldLocked(true)) {
      ec = net::error::would_block;
      break;
    }
    HeldSocket socket(held_);
    bhttp::read_some(socket, buffer_, *parser_, ec);
    if (ec != net::error::would_block) {
      if (ec) break;
      continue;
    }
    pollfd wanted{held_, POLLIN, 0};
    const timespec wait{0, std::chrono::nanoseconds(kNextHttpRequestWait).count()};
    if (::ppoll(&wanted, 1, &wait, nullptr) != 1 || wanted.revents != POLLIN) break;
    ec = {};
  }
  if (parser_->is_done()) return true;
  if (ec && ec != net::error::would_block) {
    OnStrand([ec](HttpConnection& c) { c.Fail(ec, Step::kRead); });
  } else {
    body_read_ = 0;
    OnStrand([](HttpConnection& c) { c.ReadBodyPart(); });
  }
  return false;
}

size_t HttpConnection::AnswerBytes() const {
  size_t bytes = response_.body().size();
  for (const auto& field : response_)
    bytes += field.name_string().size() + field.value().size() + 4;
  return bytes + 64;
}

bool HttpConnection::RoomToSend(size_t bytes) {
  const int fd = stream_.socket().native_handle();
  int queued = 0;
  int size = 0;
  socklen_t length = sizeof size;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
    return false;
  }
  // The kernel counts its own overhead in the buffer's size too: half of what is free is sure.
  // Records add their headers and padding to what is sent.
  const size_t free = size > queued ? static_cast<size_t>(size - queued) / 2 : 0;
  return free >= bytes + bytes / 8 + kTlsReadRoom;
}

bool HttpConnection::PrepareAnswer(HttpReply reply, bool& close) {
  if (closed_ || answered_) return false;
  answered_ = true;
  LogRefusal(client_, reply);
  if (spdlog::logger* access = logging::AccessLog()) {
    // The request answered; a refusal of a header alone has none left ("-").
    std::string line = "-";
    if (!request_.target().empty()) {
      line = QuotedRequestLine(
          std::string_view(request_.method_string().data(), request_.method_string().size()),
          std::string_view(request_.target().data(), request_.target().size()), request_.version());
    }
    const size_t bytes = head_ ? 0 : reply.body.size();
    access->info("{} - - {} \"{}\" {} {}", client_.empty() ? "-" : client_, CommonLogTime(), line,
                 reply.status, bytes == 0 ? std::string("-") : std::to_string(bytes));
  }
  request_ = {};
  routed_ = {};
  close = reply.close || !keep_alive_;
  response_ = {};
  response_.version(11);
  response_.result(static_cast<unsigned>(reply.status));
  if (!reply.reason.empty()) response_.reason(reply.reason);
  response_.set(bhttp::field::server, http_policy::kServerHeader);
  response_.set(bhttp::field::connection, close ? "close" : "keep-alive");
  response_.set(bhttp::field::content_type, reply.content_type);
  response_.content_length(head_ ? 0 : reply.body.size());
  response_.set(bhttp::field::date, HttpDate());
  if (!reply.pragma.empty()) response_.set(bhttp::field::pragma, reply.pragma);
  if (!reply.www_authenticate.empty()) {
    response_.set(bhttp::field::www_authenticate, reply.www_authenticate);
  }
  if (!head_) response_.body() = std::move(reply.body);
  return true;
}

void HttpConnection::OnWrite(bool close, beast::error_code ec, std::size_t) {
  serializer_.reset();
  if (ec) return Fail(ec, Step::kWrite);
  response_ = {};
  if (close) return DoLinger();
  DoReadHeader();
}

void HttpConnection::DoLinger() {
  if (closed_) return;
  if (stream_.is_tls()) {
    // The close_notify tells the client the answer is whole; waiting for its own reads what it
    // still sends, as the plain linger does.
    stream_.expires_after(kLingerTime);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->DoClose(); });
    return;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  stream_.async_read_some(net::buffer(drain_),
                          beast::bind_front_handler(&HttpConnection::OnLinger, shared_from_this()));
}

void HttpConnection::OnLinger(beast::error_code ec, std::size_t) {
  if (ec) return DoClose();
  stream_.async_read_some(net::buffer(drain_),
                          beast::bind_front_handler(&HttpConnection::OnLinger, shared_from_this()));
}

void HttpConnection::DoClose() {
  if (closed_) return;
  wait_timer_.cancel();
  std::lock_guard lock(close_mutex_);
  closed_ = true;
  if (released_) {
    // A thread holding the socket wakes from its poll and closes it (HandBack).
    ::shutdown(held_, SHUT_RDWR);
  } else {
    held_ = -1;  // closed with the stream; the thread that held it sees closed_ first
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void HttpConnection::Fail(beast::error_code ec, Step step) {
  bool reading = step == Step::kRead;
  if (reading) parser_.reset();  // the read is over: what its body holds goes back now
  if (reading && !closed_) {
    head_ = false;
    if (ec == OverBudgetError()) {
      return DoWrite(Refusal(http_policy::kUnavailable));
    }
    if (ec == bhttp::error::body_limit) {
      return DoWrite(Refusal(http_policy::kTooLarge));
    }
    if (ec == bhttp::error::header_limit) {
      return DoWrite(Refusal(http_policy::kHeaderTooLarge));
    }
    // A malformed request; a client that went away or ran out of time just loses the line.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return DoWrite(Refusal(http_policy::kBadRequest));
    }
  }
  DoClose();
}

}  // namespace datasnap::http
