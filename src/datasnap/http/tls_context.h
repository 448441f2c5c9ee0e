#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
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

}  // namespace datasnap::http
