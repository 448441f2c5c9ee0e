/*
 * Runs the client side of TLS over a connected socket that someone else owns. The constructor sets
 * the trusted certificates and the expected host name, then drives the handshake with poll until
 * it succeeds or the deadline passes. Afterwards Read and Write pass their results through
 * Outcome, which imitates recv and send: a count, 0 at the end, or -1 with errno. A caller that
 * gets EAGAIN asks wants_write which way to poll.
 */
#include "client/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

#include "client/socket.h"

namespace client {
namespace {

// Takes the oldest entry off OpenSSL's error queue for this thread; an empty queue means OpenSSL
// itself recorded no failure.
std::string LastError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "the connection ended";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

TlsSession::TlsSession(int fd, const std::string& host, const std::string& ca_file,
                       std::chrono::steady_clock::time_point deadline, int version) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) throw ConnectError("TLS: " + LastError());
  if (version != 0) {
    SSL_CTX_set_min_proto_version(context_, version);
    SSL_CTX_set_max_proto_version(context_, version);
    // Recent OpenSSL releases refuse these older protocols at their default security level, even
    // when the version range allows them.
    if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(context_, 0);
  } else {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  }
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  const bool trusted = ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(context_) == 1
                           : SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) == 1;
  ssl_ = trusted ? SSL_new(context_) : nullptr;
  if (!ssl_) {
    // A constructor that throws gets no destructor call, so what was made so far is freed by hand
    // here and after a failed handshake.
    std::string why = LastError();
    SSL_CTX_free(context_);
    throw ConnectError("TLS: cannot load the trusted certificates" +
                       (ca_file.empty() ? std::string() : " of " + ca_file) + ": " + why);
  }
  SSL_set_fd(ssl_, fd);
  SSL_set_tlsext_host_name(ssl_, host.c_str());
  // The name the certificate must carry: a DNS name, or an IP address when the host is one.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) SSL_set1_host(ssl_, host.c_str());
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return;
    int e = SSL_get_error(ssl_, r);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR) continue;
    }
    std::string why = left.count() <= 0 ? "no answer in time" : LastError();
    // A rejected certificate gives a clearer reason than the general handshake error, so it
    // replaces that text.
    if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
      why = std::string("the server's certificate is not trusted: ") +
            X509_verify_cert_error_string(v);
    }
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    throw ConnectError("TLS handshake with " + host + " failed: " + why);
  }
}

std::string TlsSession::version() const { return SSL_get_version(ssl_); }

TlsSession::~TlsSession() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

ssize_t TlsSession::Write(const char* data, size_t size) {
  return Outcome(SSL_write(ssl_, data, static_cast<int>(size)));
}

ssize_t TlsSession::Read(char* data, size_t size) {
  return Outcome(SSL_read(ssl_, data, static_cast<int>(size)));
}

ssize_t TlsSession::Outcome(int result) {
  if (result > 0) return result;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      // Either direction can be wanted by a read or a write, because TLS exchanges messages of its
      // own; the flag records which one for the caller's poll.
      wants_write_ = false;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      wants_write_ = true;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return 0;  // the peer closed without a close_notify
      return -1;
    default:
      // An entry left in the queue could make SSL_get_error misjudge the next call. EPROTO is an
      // errno that the callers' loops do not retry.
      ERR_clear_error();
      errno = EPROTO;
      return -1;
  }
}

}  // namespace client
