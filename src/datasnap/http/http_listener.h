#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>

#include "datasnap/http/http_connection.h"
#include "datasnap/http/tls_context.h"

namespace datasnap::http {

/// Accepts connections on one listening socket; its handlers run on the acceptor's strand, and
/// each connection it takes gets a strand of its own.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
 public:
  /// `tls`: where its connections find the context they speak TLS with (HTTPS), each the one
  /// current when it is accepted; null for plain HTTP. It must outlive the listener.
  HttpListener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor&& acceptor,
               HttpEnvironment& env, const TlsContextSlot* tls);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  void Run();
  /// Stops accepting, from any thread.
  void Close();

 private:
  void DoAccept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  /// Serves an accepted socket, or closes it when the service is full.
  void Take(boost::asio::ip::tcp::socket socket);
  /// Ends a failed accept: out of descriptors or memory waits a moment, anything else retries.
  void Fail(boost::beast::error_code ec);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  /// Delays the next accept after a failed one.
  boost::asio::steady_timer retry_;
  HttpEnvironment& env_;
  const TlsContextSlot* tls_;
};

}  // namespace datasnap::http
