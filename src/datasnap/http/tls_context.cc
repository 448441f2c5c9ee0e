#include "datasnap/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "datasnap/dbx_errors.h"

namespace datasnap::http {
namespace {

namespace ssl = boost::asio::ssl;

/// TLS 1.2 suites with forward secrecy and authenticated encryption, the strongest first; TLS
/// 1.3 has only such suites and keeps OpenSSL's own list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

/// OpenSSL's reason for a failure, as the error code carries it.
std::string OpenSslReason(const boost::system::error_code& ec) {
  std::string reason = ec ? ec.message() : std::string();
  if (reason.empty()) reason = "not understood";
  return reason;
}

[[noreturn]] void Refuse(const std::string& what, const std::string& file, const std::string& why) {
  throw DbxError(dbx_code::kConnectionFailed,
                 "The TLS " + what + " " + file + " cannot be used: " + why);
}

}  // namespace

std::unique_ptr<ssl::context> MakeServerTlsContext(const TlsIdentity& id) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::no_compression | ssl::context::single_dh_use);
  // The options above say the same, but the bounds also hold where a system configuration
  // would lower them.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    throw DbxError(dbx_code::kConnectionFailed, "OpenSSL offers none of the TLS 1.2 ciphers");
  }
  SSL_CTX_set_dh_auto(native, 1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(id.certificate_pem), ec);
  if (ec) Refuse("certificate", id.certificate_file, OpenSslReason(ec));
  ctx->use_private_key(boost::asio::buffer(id.private_key_pem), ssl::context::pem, ec);
  if (ec) Refuse("private key", id.private_key_file, OpenSslReason(ec));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    Refuse("private key", id.private_key_file,
           "it does not belong to the certificate " + id.certificate_file);
  }
  return ctx;
}

}  // namespace datasnap::http
