/*
 * Keeps a listening socket accepting: one accept is outstanding at a time, and its outcome, a
 * socket or an error, leads to the next until the acceptor closes. A new socket is either closed
 * at the connection limit or wrapped, plain or TLS, and handed to its own HttpConnection. Pending
 * handlers hold a shared pointer to the listener, so a shared_ptr must own it before Run or Close
 * is called.
 */
#include "datasnap/http/http_listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "datasnap/failure_report.h"
#include "logging/log.h"

namespace datasnap::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/// A failed accept (out of descriptors, say) waits this long before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

// The timer takes its executor from the acceptor already moved in, so retry_ must stay declared
// after acceptor_.
HttpListener::HttpListener(net::io_context& ioc, tcp::acceptor&& acceptor, HttpEnvironment& env,
                           const TlsContextSlot* tls)
    : ioc_(ioc),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      env_(env),
      tls_(tls) {}

void HttpListener::Run() {
  net::dispatch(acceptor_.get_executor(),
                beast::bind_front_handler(&HttpListener::DoAccept, shared_from_this()));
}

void HttpListener::Close() {
  // Posting keeps the cancel and close from overlapping the accept handlers; Close returns without
  // waiting for them.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->retry_.cancel();
    self->acceptor_.close(ec);
  });
}

void HttpListener::DoAccept() {
  // A retry wait that expired just before Close cancelled it still arrives here without an error;
  // this check ends the loop.
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(net::make_strand(ioc_),
                         beast::bind_front_handler(&HttpListener::OnAccept, shared_from_this()));
}

void HttpListener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) return Fail(ec);
  try {
    Take(std::move(socket));
  } catch (...) {
    // No memory for the connection: it is closed (with the socket), the listener goes on.
    ReportCaught("an HTTP client is closed as it is accepted");
  }
  DoAccept();
}

void HttpListener::Take(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // With a limit of 10000, a count of 9999 lets this socket in and 10000 closes it.
  if (env_.connections.size() >= env_.options.max_connections) {
    static logging::Throttle refused;
    static spdlog::logger& log = logging::Get("http");
    if (log.should_log(spdlog::level::warn)) {
      // The error-code overload does not throw if the client has already gone.
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      logging::Throttled(log, spdlog::level::warn, refused,
                         fmt::format("a connection from {} is refused: {} connections are open, "
                                     "as many as http_max_connections allows",
                                     peer.address().to_string(), env_.connections.size()));
    }
    socket.close(ignored);  // full: the client may try again later
    return;
  }
  auto stream =
      tls_ ? HttpStream(std::move(socket), tls_->Current()) : HttpStream(std::move(socket));
  std::make_shared<HttpConnection>(std::move(stream), env_)->Run();
}

void HttpListener::Fail(beast::error_code ec) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  // Any error that gets here waits the same 100 ms, so a lasting failure cannot spin the thread.
  retry_.expires_after(kAcceptRetry);
  retry_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->DoAccept();
  });
}

}  // namespace datasnap::http
