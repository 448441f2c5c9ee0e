/*
 * Speaks HTTP/1.1 over a non-blocking socket, plain or TLS, and on top of that carries a DBX byte
 * stream through HTTP requests. Request connects when needed, hands the whole request to Send as
 * one string and parses the answer with Read. Fill appends what arrives to buffer_ and the parser
 * cuts answers from its front, so bytes beyond one answer wait there for the next. Send and Fill
 * try the transfer first and poll against a deadline when it would block. Tunnel turns writes into
 * POSTs and reads into GETs that share one session id.
 */
#include "client/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "client/dbx_client.h"
#include "client/socket.h"
#include "client/tls.h"
#include "rtl/ascii.h"

namespace client {
namespace {

using rtl::EqualsNoCase;

// Clamped at 0 because a negative timeout makes poll wait for ever; with 0 it still checks
// readiness once.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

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

HttpClient::~HttpClient() { Close(); }

void HttpClient::Connect() {
  Close();
  // The fourth argument asks for a non-blocking socket: Send and Fill rely on EAGAIN to reach
  // their poll and its deadline.
  fd_ = ConnectTcp(host_, port_, timeout_, true, source_);
  buffer_.clear();
  if (tls_) {
    try {
      session_ = std::make_unique<TlsSession>(
          fd_, host_, ca_file_, std::chrono::steady_clock::now() + timeout_, tls_version_);
    } catch (...) {
      // fd_ is already set while session_ is still null, so without this the next Send would write
      // plain text on the open socket.
      Close();
      throw;
    }
  }
}

std::string HttpClient::tls_version() const { return session_ ? session_->version() : ""; }

void HttpClient::Close() {
  // The session works over fd_ but does not close it, so it goes first and the descriptor is
  // closed here.
  session_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void HttpClient::Send(std::string_view raw) {
  if (fd_ < 0) Connect();
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!raw.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. After
    // a would-block result raw is unchanged, so the retry offers the same bytes, as OpenSSL
    // requires.
    ssize_t n = session_ ? session_->Write(raw.data(), raw.size())
                         : ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n > 0) {
      raw.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // TLS may have to receive before it can send; polling for POLLOUT then would return at once
      // and spin.
      const bool read = session_ && !session_->wants_write();
      pollfd p{fd_, static_cast<short>(read ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
        throw TimeoutError("http client: send timed out");
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    throw std::runtime_error(std::string("http client: send: ") + std::strerror(errno));
  }
}

// Reads before polling, since a TLS session can hold decrypted bytes that poll on the socket does
// not show. Returns after one successful read, so callers loop until they have enough.
bool HttpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    char buf[65536];
    ssize_t n = session_ ? session_->Read(buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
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
    const bool write = session_ && session_->wants_write();
    pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (poll(&p, 1, MillisLeft(deadline)) <= 0) {
      throw TimeoutError("http client: no answer in time");
    }
  }
}

HttpResponse HttpClient::Read(bool head) {
  for (;;) {
    HttpResponse r = ReadOne(head);
    if (r.status >= 200 || r.status < 100) return r;  // 100 Continue and the like come first
  }
}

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
  // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, which gives three characters from 9, "200".
  // Without a reason phrase sp2 is npos and substr runs to the end of the line.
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

  // These answers have no body even when they carry a Content-Length, as one to HEAD may; waiting
  // for it would last until the deadline.
  if (head || r.status == 100 || r.status == 204 || r.status == 304) return r;
  if (EqualsNoCase(r.Header("Transfer-Encoding"), "chunked")) {
    throw std::runtime_error("http client: chunked answer");  // the service never chunks
  }
  if (r.HasHeader("Content-Length") && body_sink_ && r.status == 200) {
    uint64_t left = std::stoull(r.Header("Content-Length"));
    while (left > 0) {
      if (buffer_.empty()) {
        // Renewed for each wait, so a long body may take longer than timeout_ in all while bytes
        // keep coming.
        deadline = std::chrono::steady_clock::now() + timeout_;
        if (!Fill(deadline)) throw std::runtime_error("http client: body cut short");
      }
      // With 100 bytes left and 150 buffered, the sink gets 100 and 50 stay for the next answer.
      // The view points into buffer_, which the erase below changes, so a sink must copy what it
      // keeps.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size()));
      body_sink_(std::string_view(buffer_).substr(0, n));
      buffer_.erase(0, n);
      left -= n;
    }
  } else if (r.HasHeader("Content-Length")) {
    size_t length = std::stoull(r.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill(deadline)) throw std::runtime_error("http client: body cut short");
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Without a length the body ends when the connection does; a peer that stays open and silent
    // makes Fill throw TimeoutError.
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
  bool has_host = false;
  for (const auto& header : headers) has_host = has_host || EqualsNoCase(header.first, "Host");
  if (!has_host) {  // a test may name another host than the one it reaches
    req.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  }
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req.append(k).append(": ").append(v).append("\r\n");
    // A caller may frame the body itself with either header; a Content-Length added to that would
    // conflict.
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

// Drains into buffer_ until the stream ends. Running out of time surfaces as TimeoutError, a
// std::runtime_error, and so gives false, as does a failed receive.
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

class Tunnel : public DbxChannel {
 public:
  Tunnel(uint16_t port, const std::string& host, HttpHeaders headers)
      : client_(port, host, std::chrono::seconds(30)), headers_(std::move(headers)) {}
  Tunnel(uint16_t port, const TlsClient& tls, const std::string& host)
      : client_(port, tls, host, std::chrono::seconds(30)) {}

  void Write(std::string_view bytes) override {
    HttpResponse r = Exchange("POST", "/datasnap/tunnel?dss=" + id_, bytes);
    if (r.status != 200) throw std::runtime_error("tunnel: write refused: " + r.body);
    boost::json::value v = boost::json::parse(r.body);
    const auto& response = v.at("response").as_array();
    // For a 12-byte write the response array must start with 12; its second item is the session id
    // that later POSTs and GETs carry.
    if (response.at(0).to_number<size_t>() != bytes.size()) {
      throw std::runtime_error("tunnel: write count " + r.body);
    }
    id_ = std::string(response.at(1).as_string());
  }

  bool Read(std::string& out, std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("tunnel: no bytes in time");
      }
      HttpResponse r = Exchange("GET", "/datasnap/tunnel?dss=" + id_ + "&c=32768", {});
      // A refused session is the end of the stream to the caller, not an error.
      if (r.status == 403 || r.status == 401) return false;
      if (r.status != 200) throw std::runtime_error("tunnel: read refused: " + r.body);
      out += r.body;
      if (!r.body.empty()) return true;
      // An empty answer without Connection: close means no bytes yet, so the loop asks again until
      // the deadline. Bytes are tested first, so a closing answer still delivers its data.
      if (EqualsNoCase(r.Header("Connection"), "close")) return false;
    }
  }

 private:
  HttpResponse Exchange(std::string_view method, const std::string& target, std::string_view body) {
    HttpResponse r = client_.Request(method, target, body, headers_);
    // Request connects when there is no descriptor, so closing here makes the next exchange open a
    // new connection.
    if (EqualsNoCase(r.Header("Connection"), "close")) client_.Close();
    return r;
  }

  HttpClient client_;
  /// Sent with every request (credentials, say).
  HttpHeaders headers_;
  /// The tunnel session; "0" asks for a new one.
  std::string id_ = "0";
};

}  // namespace

std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const std::string& host,
                                          HttpHeaders headers) {
  return std::make_unique<Tunnel>(port, host, std::move(headers));
}

std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const TlsClient& tls,
                                          const std::string& host) {
  return std::make_unique<Tunnel>(port, tls, host);
}

}  // namespace client
