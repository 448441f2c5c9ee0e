#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace datasnap::http {

/// What the HTTPS listener presents: a certificate chain and its private key, as PEM text, and
/// the files they were read from, which messages name.
struct TlsIdentity {
  std::string certificate_file;
  std::string certificate_pem;
  std::string private_key_file;
  std::string private_key_pem;
};

/// A server context that speaks TLS 1.2 and 1.3 only, prefers its own order of forward-secret
/// AEAD ciphers, and refuses renegotiation. Throws DbxError (connection failed), naming the file,
/// when the certificate or the key cannot be used or do not belong together.
std::unique_ptr<boost::asio::ssl::context> MakeServerTlsContext(const TlsIdentity& identity);

/// The context the HTTPS listener hands each connection it accepts, replaced whole when the
/// certificate is renewed: a connection keeps the context it was accepted with to its end, and
/// the next one takes the new. Thread-safe.
class TlsContextSlot {
 public:
  explicit TlsContextSlot(std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)) {}

  std::shared_ptr<boost::asio::ssl::context> Current() const {
    std::lock_guard lock(mutex_);
    return context_;
  }
  void Replace(std::shared_ptr<boost::asio::ssl::context> context) {
    std::lock_guard lock(mutex_);
    context_.swap(context);
    // The old context goes with the last connection that holds it, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace datasnap::http
