#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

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

/// HTTPS for the client (OpenSSL, set up here rather than through the server's code): the
/// server's certificate is verified against `ca_file` and must name the address connected to.
struct TlsClient {
  std::string ca_file;
  /// Only this protocol version (TLS1_1_VERSION, TLS1_2_VERSION, ...); 0: whatever both speak.
  /// An old one is offered at the lowest security level, so that only the server can refuse it.
  int version = 0;
};

/// A blocking HTTP/1.1 client over a real socket, written apart from the server's code. Every
/// wait has a deadline, so a test never hangs: a timeout throws std::runtime_error.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Over TLS: Connect makes the handshake too, and throws std::runtime_error with OpenSSL's
  /// reason when it fails.
  HttpClient(uint16_t port, TlsClient tls, std::string host = "127.0.0.1",
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one request (with Host and, for a body, Content-Length) and reads its answer,
  /// connecting first when not connected.
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {});

  void Connect();
  void Close();
  bool connected() const { return fd_ >= 0; }
  /// The TLS version of the connection ("TLSv1.3"); empty without TLS.
  std::string tls_version() const;
  /// Writes bytes as they are.
  void Send(std::string_view raw);
  /// Reads one answer; `head` for the answer to a HEAD request (no body).
  HttpResponse Read(bool head = false);
  /// True when the server closes the connection within `wait` (bytes it sends first are kept).
  bool ServerClosed(std::chrono::milliseconds wait);

 private:
  /// Reads one answer, an interim one (1xx) included.
  HttpResponse ReadOne(bool head);
  /// Reads more bytes into buffer_; false at end of stream.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  /// Waits until the socket is ready for what OpenSSL's last call wanted; throws at `deadline`.
  void AwaitTls(int ssl_error, std::chrono::steady_clock::time_point deadline);
  void Handshake();

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  /// Bytes read but not yet used.
  std::string buffer_;
  std::optional<TlsClient> tls_;
  /// OpenSSL's SSL_CTX and SSL while connected over TLS.
  void* tls_context_ = nullptr;
  void* tls_session_ = nullptr;
};

class DbxChannel;

/// The DBX byte stream through the HTTP tunnel on `port`: writes are POSTs (the first opens the
/// session), reads are GETs. The peer counts as closed once the tunnel refuses the session or
/// answers with nothing after its end.
std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const std::string& host = "127.0.0.1");
/// The same over HTTPS.
std::unique_ptr<DbxChannel> TunnelChannel(uint16_t port, const TlsClient& tls,
                                          const std::string& host = "127.0.0.1");

}  // namespace testing_support
