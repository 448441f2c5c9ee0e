#include "server/admin_listener.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "datasnap/failure_report.h"
#include "datasnap/listen.h"

namespace server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/// How long a connection keeps reading what the client still sends once it is answered.
constexpr std::chrono::milliseconds kLingerTime{1000};

/// One client: read one request, answer it, close.
class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
 public:
  AdminConnection(tcp::socket&& socket, std::string address, const AdminOptions& options,
                  const AdminPages& pages, net::thread_pool& work)
      : stream_(std::move(socket)),
        buffer_(options.max_header_bytes),
        options_(options),
        pages_(pages),
        work_(work),
        address_(std::move(address)) {}

  const std::string& address() const { return address_; }
  /// Still waiting for its request, and not told to go.
  bool half_read() const { return !read_ && !evicted_; }
  /// Counts against the limits: not answered yet, and not told to go.
  bool counted() const { return !answered_ && !evicted_; }

  /// Closes the connection to make room for a newcomer.
  void Evict() {
    evicted_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  void Run() {
    parser_.header_limit(static_cast<uint32_t>(options_.max_header_bytes));
    stream_.expires_after(options_.timeout);
    // The header only: no page takes a body, and what a client sends after it is drained.
    bhttp::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    read_ = true;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return Answer({431, "text/plain; charset=utf-8", "Request header too large\n"}, false);
    }
    if (ec) return Close();
    const auto& request = parser_.get();
    const bool head = request.method() == bhttp::verb::head;
    std::string_view target(request.target().data(), request.target().size());
    if (request.method() != bhttp::verb::get && !head) {
      return Answer({404, "text/plain; charset=utf-8", "Not found\n"}, false);
    }
    AdminRequest asked;
    asked.address = address_;
    const size_t question = target.find('?');
    asked.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) asked.query = std::string(target.substr(question + 1));
    if (auto it = request.find(bhttp::field::authorization); it != request.end()) {
      asked.authorization = std::string(it->value());
    }
    AdminReply reply;
    try {
      reply = pages_(asked);
    } catch (...) {
      reply = Failed();
    }
    if (!reply.later) return Answer(std::move(reply), head);
    net::post(work_, [self = shared_from_this(), later = std::move(reply.later), head] {
      AdminReply done;
      try {
        done = later();
      } catch (...) {
        done = Failed();
      }
      net::post(self->stream_.get_executor(), [self, done = std::move(done), head]() mutable {
        self->Answer(std::move(done), head);
      });
    });
  }

  static AdminReply Failed() {
    datasnap::ReportCaught("an admin page is answered with 500");
    return {500, "text/plain; charset=utf-8", "Internal error\n"};
  }

  void Answer(AdminReply reply, bool head) {
    if (evicted_) return;
    response_.version(11);
    response_.result(reply.status);
    response_.set(bhttp::field::content_type, reply.content_type);
    response_.set(bhttp::field::cache_control, "no-store");
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    response_.keep_alive(false);
    stream_.expires_after(options_.timeout);
    if (reply.pieces) {
      response_.content_length(reply.length);
      if (!head) pieces_ = std::move(reply.pieces);
      serializer_.emplace(response_);
      bhttp::async_write_header(stream_, *serializer_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->Close();
                                  self->NextPiece();
                                });
      return;
    }
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    if (head) response_.body().clear();  // Content-Length stays that of the page
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->Finish();
                       });
  }

  /// Makes the next piece of the body on a work thread and sends it, until there is none.
  void NextPiece() {
    if (!pieces_) return Finish();
    net::post(work_, [self = shared_from_this()] {
      bool more = false;
      try {
        more = self->pieces_(self->piece_);
      } catch (...) {
        datasnap::ReportCaught("an admin page's body is cut off");
        net::post(self->stream_.get_executor(), [self] { self->Close(); });
        return;
      }
      net::post(self->stream_.get_executor(), [self, more] {
        if (!more) {
          self->pieces_ = nullptr;  // lets go of what made them
          return self->Finish();
        }
        if (self->evicted_) return;
        self->stream_.expires_after(self->options_.timeout);
        net::async_write(self->stream_, net::buffer(self->piece_),
                         [self](beast::error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->NextPiece();
                         });
      });
    });
  }

  void Finish() {
    answered_ = true;  // what is left is draining: it holds no place
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);  // for all of the lingering, however it goes
    Linger();
  }

  /// After the answer: stop sending and read what the client still sends, a short while, so
  /// that closing with unread bytes (a refused header's rest) does not reset the connection
  /// before the client has read the answer.
  void Linger() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Linger();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::request_parser<bhttp::empty_body> parser_;
  bhttp::response<bhttp::string_body> response_;
  /// Writes the header of a body sent in pieces.
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  AdminPieces pieces_;
  std::string piece_;
  std::array<char, 1024> drain_;
  const AdminOptions& options_;
  const AdminPages& pages_;
  net::thread_pool& work_;
  /// The client's address as text.
  const std::string address_;
  /// The request header is in (or reading it failed). Both flags are set and read on the
  /// listener's one thread.
  bool read_ = false;
  bool answered_ = false;
  bool evicted_ = false;
};

/// A client's address: an IPv4 client on an IPv6 socket as its IPv4 address.
std::string AddressText(const tcp::socket& socket) {
  beast::error_code ec;
  net::ip::address a = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

}  // namespace

struct AdminListener::Impl {
  Impl(AdminOptions o, AdminPages p)
      : options(std::move(o)),
        pages(std::move(p)),
        work(std::max<size_t>(options.work_threads, 1)) {}

  void DoAccept() {
    acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) {
        try {
          std::string address = AddressText(s);
          if (MakeRoom(address)) {
            auto c = std::make_shared<AdminConnection>(std::move(s), std::move(address), options,
                                                       pages, work);
            open.push_back(c);
            c->Run();
          } else {
            beast::error_code ignored;
            s.close(ignored);  // every place is being answered: a checker tries again
          }
        } catch (...) {
          datasnap::ReportCaught("an admin client is closed as it is accepted");
        }
      }
      DoAccept();
    });
  }

  /// Whether a connection from `address` may be served, closing the oldest one still waiting
  /// for its request (of that address, when it is the address that is full) to make room.
  /// Runs on the listener's one thread, as every connection's handlers do.
  bool MakeRoom(const std::string& address) {
    size_t total = 0, own = 0;
    for (auto it = open.begin(); it != open.end();) {
      std::shared_ptr<AdminConnection> c = it->lock();
      if (!c) {
        it = open.erase(it);
        continue;
      }
      if (c->counted()) {
        ++total;
        own += c->address() == address;
      }
      ++it;
    }
    const bool address_full =
        options.max_connections_per_address != 0 && own >= options.max_connections_per_address;
    if (!address_full && total < std::max<size_t>(options.max_connections, 1)) return true;
    for (const std::weak_ptr<AdminConnection>& weak : open) {  // oldest first
      std::shared_ptr<AdminConnection> c = weak.lock();
      if (!c || !c->half_read() || (address_full && c->address() != address)) continue;
      c->Evict();
      return true;
    }
    return false;
  }

  AdminOptions options;
  AdminPages pages;
  /// The connections in the order they came, oldest first; those gone are dropped as the next
  /// one comes.
  std::list<std::weak_ptr<AdminConnection>> open;
  uint16_t port = 0;
  std::thread thread;
  net::io_context ioc{1};
  /// Runs the answers that need time and the pieces of bodies.
  net::thread_pool work;
  std::optional<tcp::acceptor> acceptor;
};

AdminListener::AdminListener(AdminOptions options, AdminPages pages)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(pages))) {}

AdminListener::AdminListener(AdminOptions options,
                             std::function<AdminReply(std::string_view path)> pages)
    : AdminListener(std::move(options),
                    AdminPages([pages = std::move(pages)](const AdminRequest& request) {
                      return pages(request.path);
                    })) {}

AdminListener::~AdminListener() { Stop(); }

void AdminListener::Start() {
  Impl& s = *impl_;
  if (s.acceptor) return;
  s.ioc.restart();
  const std::string where = s.options.address + " port " + std::to_string(s.options.port);
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(s.options.address, ec);
  if (ec)
    throw std::runtime_error("The admin listener cannot listen on " + where + ": " + ec.message());
  tcp::acceptor acceptor(s.ioc);
  const tcp::endpoint endpoint(address, s.options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string cause = datasnap::ListenCause(ec, s.options.port);
    throw std::runtime_error("The admin listener cannot listen on " + where + ": " + ec.message() +
                             (cause.empty() ? "" : ". " + cause));
  }
  s.port = acceptor.local_endpoint().port();
  s.acceptor.emplace(std::move(acceptor));
  s.DoAccept();
  s.thread = std::thread([&s] { datasnap::RunHandlers(s.ioc, "the admin listener goes on"); });
}

void AdminListener::Stop() {
  Impl& s = *impl_;
  if (!s.acceptor) return;
  s.ioc.stop();
  if (s.thread.joinable()) s.thread.join();
  // Work under way finishes (each is bounded by the database's timeouts); what waits is dropped.
  s.work.stop();
  s.work.join();
  s.acceptor.reset();
  // Connections still open go with the handlers that hold them, when the io_context does.
}

uint16_t AdminListener::port() const { return impl_->port; }

}  // namespace server
