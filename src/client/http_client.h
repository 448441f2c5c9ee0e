#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

class TlsSession;

/// One HTTP answer as it came off the wire.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header called `name` (any letter case); empty when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A blocking HTTP/1.1 client over a real socket, written apart from the server's code. Every
/// wait has a deadline, so a caller never hangs: a timeout throws TimeoutError (a connect that
/// fails, ConnectError). `host` is a name or a numeric address.
/// What an HTTPS client trusts and speaks.
struct TlsClient {
  /// The trusted certificates (PEM); empty: the system's.
  std::string ca_file;
  /// Only this protocol version (TLS1_1_VERSION, TLS1_2_VERSION, ...); 0: TLS 1.2 or later.
  int version = 0;
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Over TLS: Connect makes the handshake too, and throws ConnectError saying why it failed.
  HttpClient(uint16_t port, TlsClient tls, std::string host = "127.0.0.1",
             std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : HttpClient(port, std::move(host), timeout) {
    tls_ = true;
    ca_file_ = std::move(tls.ca_file);
    tls_version_ = tls.version;
  }
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request (with Host and, for a body, Content-Length) and reads its answer,
  /// connecting first when not connected.
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {});

  /// Speaks TLS from the next Connect on; the certificates of `ca_file` (PEM), when given, are
  /// the ones trusted instead of the system's.
  void UseTls(std::string ca_file) {
    tls_ = true;
    ca_file_ = std::move(ca_file);
  }

  void Connect();
  void Close();
  /// Connects from this local address (one of 127.0.0.0/8, say, to stand for another client
  /// host); empty: the system's choice.
  void set_source(std::string address) { source_ = std::move(address); }
  bool connected() const { return fd_ >= 0; }
  /// The TLS version of the connection ("TLSv1.3"); empty without TLS.
  std::string tls_version() const;
  /// Writes bytes as they are.
  void Send(std::string_view raw);
  /// Reads one answer; `head` for the answer to a HEAD request (no body).
  HttpResponse Read(bool head = false);
  /// True when the server closes the connection within `wait` (bytes it sends first are kept).
  bool ServerClosed(std::chrono::milliseconds wait);
  /// From the next answer on, the body of a 200 answer with a Content-Length goes to `sink` as
  /// it arrives, not into HttpResponse::body, and the timeout counts from the last bytes that
  /// came rather than from the request. Null: bodies are kept whole again.
  void set_body_sink(std::function<void(std::string_view)> sink) { body_sink_ = std::move(sink); }

 private:
  /// Reads one answer, an interim one (1xx) included.
  HttpResponse ReadOne(bool head);
  /// Reads more bytes into buffer_; false at end of stream.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  bool tls_ = false;
  std::string ca_file_;
  int tls_version_ = 0;
  std::string source_;
  /// Over fd_ while connected with TLS.
  std::unique_ptr<TlsSession> session_;
  /// Bytes read but not yet used.
  std::string buffer_;
  std::function<void(std::string_view)> body_sink_;
};

class DbxChannel;

/// The DBX byte stream through the HTTP tunnel on `port`: writes are POSTs (the first opens the
/// session), reads are GETs. The peer counts as closed once the tunnel refuses the session or
/// answers with nothing after its end.
/// `headers` go with every request (credentials, say).
std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const std::string& host = "127.0.0.1",
                                          HttpHeaders headers = {});
/// The same over HTTPS.
std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const TlsClient& tls,
                                          const std::string& host = "127.0.0.1");

}  // namespace client
