#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace datasnap::http {

/// The byte stream of one HTTP connection: the TCP socket itself, or TLS over it (Asio's SSL
/// stream over OpenSSL). Beast's HTTP reads and writes take it as they take a socket, so the
/// connection's code is one for both listeners; the deadlines of the socket bound the TLS
/// records as much as the plain bytes.
class HttpStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  /// Plain HTTP.
  explicit HttpStream(boost::asio::ip::tcp::socket&& socket)
      : plain_(std::in_place, std::move(socket)) {}
  /// TLS with the server context `tls`, which the stream keeps while it lives.
  HttpStream(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : context_(std::move(tls)), tls_(std::in_place, std::move(socket), *context_) {}

  bool is_tls() const { return tls_.has_value(); }
  executor_type get_executor() { return tcp().get_executor(); }
  /// The TCP stream beneath: deadlines, the socket, closing.
  boost::beast::tcp_stream& tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

  void expires_after(std::chrono::steady_clock::duration d) { tcp().expires_after(d); }
  void expires_never() { tcp().expires_never(); }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }
  void close() { tcp().close(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(h));
          } else {
            plain_->async_read_some(b, std::move(h));
          }
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(h));
          } else {
            plain_->async_write_some(b, std::move(h));
          }
        },
        handler, buffers);
  }

  /// Blocking reads and writes, for the thread that holds the connection while the strand runs
  /// nothing of it; a socket set non-blocking makes a read that would wait `would_block`.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : plain_->read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return tls_ ? tls_->read_some(buffers) : plain_->read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : plain_->write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return tls_ ? tls_->write_some(buffers) : plain_->write_some(buffers);
  }
  /// TLS only: whether OpenSSL holds received bytes not yet read (decrypted or not), which the
  /// socket no longer shows.
  bool tls_pending() {
    SSL* ssl = tls_->native_handle();
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  /// The server's side of the TLS handshake; only for a TLS stream.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }
  /// Sends the TLS close_notify and waits for the client's; only for a TLS stream.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    tls_->async_shutdown(std::forward<Handler>(handler));
  }

 private:
  std::optional<boost::beast::tcp_stream> plain_;
  /// The context the TLS stream was made with; it goes after the stream.
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace datasnap::http
