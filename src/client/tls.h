#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace client {

/// TLS (OpenSSL) over a connected non-blocking socket that stays the caller's. The server's
/// certificate must be valid for `host` and lead to a certificate the system trusts, or to one
/// of `ca_file` when that is given.
class TlsSession {
 public:
  /// Runs the handshake by `deadline`; throws ConnectError saying why it failed (the
  /// certificate check's verdict included).
  /// `version` (TLS1_2_VERSION, ...), when not 0, is the only protocol version offered; an old
  /// one at the lowest security level, so that only the server can refuse it.
  TlsSession(int fd, const std::string& host, const std::string& ca_file,
             std::chrono::steady_clock::time_point deadline, int version = 0);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// As send and recv: the count of bytes taken or read, 0 at the end of the stream, or -1 with
  /// errno set (EAGAIN: wait until the socket is writable if wants_write(), else readable).
  ssize_t Write(const char* data, size_t size);
  ssize_t Read(char* data, size_t size);
  bool wants_write() const { return wants_write_; }
  /// The protocol version spoken ("TLSv1.3").
  std::string version() const;

 private:
  /// Maps an OpenSSL result to the send/recv convention.
  ssize_t Outcome(int result);

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool wants_write_ = false;
};

}  // namespace client
