/*
 * Speaks HTTP/1.1 over a non-blocking socket, plain or through OpenSSL, and carries a DBX byte
 * stream inside such requests. Request connects if needed, sends through Send and returns what
 * Read parses from the bytes that Fill collects. Whatever arrives beyond one answer stays in
 * buffer_ for the next, so answers must be read in the order of their requests. Waits are polls
 * against a deadline, and running out of time throws std::runtime_error. Tunnel sits on top of the
 * client and keeps its session id across connections.
 */
#include "http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/dbx_client.h"

namespace testing_support {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Held at 0 once the deadline has passed, because poll takes a negative timeout as wait forever. A
// deadline 5 ms ago gives 0, and so does one 0.5 ms ahead.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// The first match wins. An absent header and an empty one both give "", so ask HasHeader where the
// difference matters.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return true;
  }
  return false;
}

HttpClient::HttpClient(uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

HttpClient::HttpClient(uint16_t port, TlsClient tls, std::string host,
                       std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout), tls_(std::move(tls)) {}

HttpClient::~HttpClient() {
  Close();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

namespace {

std::string OpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

std::string HttpClient::tls_version() const {
  return tls_session_ ? SSL_get_version(static_cast<SSL*>(tls_session_)) : "";
}

// Waits for the direction TLS asked for, which need not be the caller's own: SSL_write may have to
// read first. The caller then repeats its call.
void HttpClient::AwaitTls(int ssl_error, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd_, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  if (poll(&p, 1, MillisLeft(deadline)) <= 0) throw std::runtime_error("tls: no answer in time");
}

// Needs fd_ connected and host_ numeric, since the certificate is matched against it as an IP
// address. The context is kept for later connections, while the session is new each time. The
// timeout starts afresh here, on top of the time Connect spent.
void HttpClient::Handshake() {
  if (!tls_context_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) throw std::runtime_error("tls: no context");
    tls_context_ = ctx;
    if (SSL_CTX_load_verify_locations(ctx, tls_->ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("tls: cannot load " + tls_->ca_file + ": " + OpenSslErrors());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (tls_->version != 0) {
      SSL_CTX_set_min_proto_version(ctx, tls_->version);
      SSL_CTX_set_max_proto_version(ctx, tls_->version);
      // Recent OpenSSL refuses TLS 1.0 and 1.1 above security level 0, so pinning such a version
      // needs the level lowered too.
      if (tls_->version < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      }
    }
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
  tls_session_ = ssl;
  SSL_set_fd(ssl, fd_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) return;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      AwaitTls(err, deadline);
      continue;
    }
    std::string reason = OpenSslErrors();
    Close();
    throw std::runtime_error("tls handshake failed: " + (reason.empty() ? "closed" : reason));
  }
}

void HttpClient::Connect() {
  Close();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(port_);
  if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error("http client: bad address " + host_);
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    throw std::runtime_error(std::string("http client: socket: ") + std::strerror(errno));
  }
  // A non-blocking connect usually reports EINPROGRESS. The poll below waits for the outcome and
  // SO_ERROR tells it, since a refused connection also ends the wait.
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc < 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("http client: connect: ") + std::strerror(err));
  }
  pollfd p{fd, POLLOUT, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout_.count()));
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (ready <= 0 || err != 0) {
    ::close(fd);
    throw std::runtime_error("http client: connect failed or timed out");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  buffer_.clear();
  if (tls_) Handshake();
}

// Can be called when already closed. The session does not own the descriptor given to SSL_set_fd,
// so the socket is closed separately, and after the session.
void HttpClient::Close() {
  SSL_free(static_cast<SSL*>(tls_session_));
  tls_session_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void HttpClient::Send(std::string_view raw) {
  if (fd_ < 0) Connect();
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (tls_session_ && !raw.empty()) {
    SSL* ssl = static_cast<SSL*>(tls_session_);
    // The length is an int, so at most 1 MiB goes in per call: 2.5 MiB takes three. On a wait raw
    // stays as it was, because OpenSSL requires the retry to pass the same data.
    int n = SSL_write(ssl, raw.data(), static_cast<int>(std::min<size_t>(raw.size(), 1 << 20)));
    if (n > 0) {
      raw.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      throw std::runtime_error("tls: send failed: " + OpenSslErrors());
    }
    AwaitTls(err, deadline);
  }
  while (!raw.empty()) {
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n > 0) {
      raw.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
        throw std::runtime_error("http client: send timed out");
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    throw std::runtime_error(std::string("http client: send: ") + std::strerror(errno));
  }
}

// Returns true after adding at least one byte to buffer_, false at the end of the stream. One call
// may bring part of an answer or several, so callers loop.
bool HttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  while (tls_session_) {
    SSL* ssl = static_cast<SSL*>(tls_session_);
    char buf[65536];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // SSL_get_error also consults the thread's error queue, so errors left behind could spoil the
    // verdict on a later call.
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      AwaitTls(err, deadline);
      continue;
    }
    // close_notify, or the peer closed the socket without one: the stream ends either way.
    ERR_clear_error();
    return false;
  }
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::runtime_error(std::string("http client: recv: ") + std::strerror(errno));
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
      throw std::runtime_error("http client: no answer in time");
    }
  }
}

// A 100 followed by a 200 gives the 200; each round has its own timeout in ReadOne.
HttpResponse HttpClient::Read(bool head) {
  for (;;) {
    HttpResponse r = ReadOne(head);
    if (r.status >= 200 || r.status < 100) return r;  // 100 Continue and the like come first
  }
}

// One deadline covers head and body together. `head` marks the answer to a HEAD request, which may
// state a Content-Length yet has no body; waiting for it would time out.
HttpResponse HttpClient::ReadOne(bool head) {
  if (fd_ < 0) throw std::runtime_error("http client: not connected");
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) throw std::runtime_error("http client: connection closed before answer");
  }
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  HttpResponse r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  size_t sp1 = status_line.find(' ');
  // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the status is 3 characters from 9 and the
  // reason starts at 13. Without a second space the count below is huge and substr takes the rest.
  size_t sp2 = status_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) throw std::runtime_error("http client: bad status line");
  r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }

  if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
  if (EqualsNoCase(r.Header("Transfer-Encoding"), "chunked")) {
    throw std::runtime_error("http client: chunked answer");  // the service never chunks
  }
  if (r.HasHeader("Content-Length")) {
    size_t length = std::stoull(r.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill(deadline)) throw std::runtime_error("http client: body cut short");
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Without a length the body ends where the connection does; if it stays open, Fill throws at
    // the deadline.
    while (Fill(deadline)) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

HttpResponse HttpClient::Request(std::string_view method, std::string_view target,
                                 std::string_view body, const HttpHeaders& headers) {
  if (fd_ < 0) Connect();
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  // A caller's own Content-Length or Transfer-Encoding is sent as given, even if it does not fit
  // the body. Otherwise a POST with no body still gets "Content-Length: 0".
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req.append(k).append(": ").append(v).append("\r\n");
    has_length =
        has_length || EqualsNoCase(k, "Content-Length") || EqualsNoCase(k, "Transfer-Encoding");
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n");
  req.append(body);
  Send(req);
  return Read(method == "HEAD");
}

// Data that arrives while waiting goes to buffer_ and does not count as an answer. False means the
// wait ran out or reading failed; fd_ stays set either way.
bool HttpClient::ServerClosed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    while (Fill(deadline)) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

namespace {

// Turns a byte channel into requests on one session, named by dss. The first Write must precede
// Read, since its answer supplies the id that replaces "0".
class Tunnel : public DbxChannel {
 public:
  Tunnel(uint16_t port, const std::string& host) : client_(port, host, std::chrono::seconds(30)) {}
  Tunnel(uint16_t port, const TlsClient& tls, const std::string& host)
      : client_(port, tls, host, std::chrono::seconds(30)) {}

  // The "response" array holds the count taken and the session id: for 5 bytes, [5, "abc"] sets
  // id_ to abc, while [3, "abc"] throws.
  void Write(std::string_view bytes) override {
    HttpResponse r = Exchange("POST", "/datasnap/tunnel?dss=" + id_, bytes);
    if (r.status != 200) throw std::runtime_error("tunnel: write refused: " + r.body);
    boost::json::value v = boost::json::parse(r.body);
    const auto& response = v.at("response").as_array();
    if (response.at(0).to_number<size_t>() != bytes.size()) {
      throw std::runtime_error("tunnel: write count " + r.body);
    }
    id_ = std::string(response.at(1).as_string());
  }

  // An empty 200 means nothing has come yet, so it asks again, and 403 ends the stream. The
  // deadline is checked between requests, so a GET under way can outlast it.
  bool Read(std::string& out, std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("tunnel: no bytes in time");
      }
      HttpResponse r = Exchange("GET", "/datasnap/tunnel?dss=" + id_ + "&c=32768", {});
      if (r.status == 403) return false;
      if (r.status != 200) throw std::runtime_error("tunnel: read refused: " + r.body);
      out += r.body;
      if (!r.body.empty()) return true;
      if (EqualsNoCase(r.Header("Connection"), "close")) return false;
    }
  }

 private:
  HttpResponse Exchange(std::string_view method, const std::string& target, std::string_view body) {
    HttpResponse r = client_.Request(method, target, body);
    // Makes the next Request reconnect; the session carries on because id_ travels in the target.
    if (EqualsNoCase(r.Header("Connection"), "close")) client_.Close();
    return r;
  }

  HttpClient client_;
  /// The tunnel session; "0" asks for a new one.
  std::string id_ = "0";
};

}  // namespace

std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const std::string& host) {
  return std::make_unique<Tunnel>(port, host);
}

std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const TlsClient& tls,
                                          const std::string& host) {
  return std::make_unique<Tunnel>(port, tls, host);
}

}  // namespace testing_support
