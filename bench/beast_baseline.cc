// The least an HTTP/1.1 server on Boost.Beast can do for a REST call: read a request on a
// keep-alive connection and answer it with a fixed JSON body. The bench measures the program's
// REST calls that need no database against this.
//
//   beast_baseline PORT [THREADS]   listens on 127.0.0.1:PORT until SIGTERM or SIGINT

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

/// What the program answers to DSAdmin.GetPlatformName on Linux.
constexpr char kBody[] = "{\"result\":[\"Linux\"]}";

// One connection's loop: DoRead starts a read, OnRead answers with a write, OnWrite goes back to
// DoRead, so a single operation is pending at a time. Each pending handler holds a shared pointer
// to the session; once Close starts nothing new, the last one goes and the session with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Run() { DoRead(); }

 private:
  void DoRead() {
    // Beast needs an empty message to read into. buffer_ is kept, since it may already hold the
    // start of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    // A client that simply closes its connection also arrives here, as an end-of-stream error.
    if (ec) return Close();
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::server, "beast-baseline");
    response_.set(http::field::content_type, "application/json");
    // Set after the version, which decides the header: HTTP/1.1 stays open by default, HTTP/1.0
    // has to say so.
    response_.keep_alive(request_.keep_alive());
    response_.body() = kBody;
    // Derives Content-Length from the body, here 20, so it must follow the assignment.
    response_.prepare_payload();
    // The write goes on after this function returns, which is why the response is a member and not
    // a local.
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec || !response_.keep_alive()) return Close();
    DoRead();
  }

  void Close() {
    // Only the sending side is shut down; the socket closes with the session. An error does not
    // matter, as the peer may be gone already.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// Keeps one accept pending and gives each socket to a Session that keeps itself alive. The pending
// handler also owns the Listener, so main need not hold it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::endpoint endpoint) : io_(io), acceptor_(io) {
    acceptor_.open(endpoint.protocol());
    // Must come before bind to have an effect; it lets a restart take the port while old
    // connections are still in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  void Run() { DoAccept(); }

 private:
  void DoAccept() {
    // The new socket gets a strand of its own: handlers of one session do not overlap, while
    // different sessions run in parallel on the pool.
    acceptor_.async_accept(asio::make_strand(io_),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Run();
    }
    // Done after a failed accept too; with no handler pending, nothing would own the Listener.
    DoAccept();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // Two threads by default; 0, a negative number or text that is no number gives one.
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  asio::io_context io(threads);
  std::make_shared<Listener>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port))->Run();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  std::vector<std::thread> pool;
  // The main thread runs io as well, so THREADS 4 makes three more.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
