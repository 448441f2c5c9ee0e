#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "datasnap/http/body_budget.h"
#include "datasnap/http/http_reply.h"
#include "datasnap/http/http_service.h"
#include "datasnap/http/request_body.h"
#include "datasnap/http/rest_handler.h"
#include "datasnap/http/routed_request.h"
#include "datasnap/http/tunnel_handler.h"
#include "datasnap/http/worker_pool.h"

namespace datasnap::http {

class HttpConnection;

/// The live connections, so that stopping can close them all. Thread-safe.
class ConnectionSet {
 public:
  /// False once CloseAll has run: the connection is to close at once.
  bool Add(const std::shared_ptr<HttpConnection>& c);
  void Remove(const HttpConnection* c);
  /// Closes every live connection (each on its own strand), and every one added later.
  void CloseAll();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool closing_ = false;
  std::unordered_map<const HttpConnection*, std::weak_ptr<HttpConnection>> live_;
};

/// What every connection of one service shares.
struct HttpEnvironment {
  const HttpOptions& options;
  /// Where requests are routed to their methods.
  const MethodTable& table;
  const RestHandler& rest;
  TunnelHandler& tunnel;
  /// Runs REST calls, which block.
  WorkerPool& calls;
  /// REST calls running on socket threads.
  InlineCalls& inline_calls;
  ConnectionSet& connections;
  /// What every request body being read or held counts against.
  BodyBudget& bodies;
};

/// One HTTP connection: reads a request, has it answered, writes the answer, and only then reads
/// the next. Every handler runs on the connection's strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket&& socket, HttpEnvironment& env);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Run();
  /// Closes the connection from any thread.
  void Close();

 private:
  using Request = boost::beast::http::request<RequestBody>;

  void DoReadHeader();
  void OnReadHeader(boost::beast::error_code ec, std::size_t bytes);
  /// The refusal of a header whose body the service cannot read or take; nullopt for none.
  std::optional<HttpReply> CheckBody();
  void OnContinueWritten(boost::beast::error_code ec, std::size_t bytes);
  void DoReadBody();
  void OnReadBody(boost::beast::error_code ec, std::size_t bytes);
  /// Has the request read last answered; a failure to (no memory, no thread) refuses it.
  void Dispatch();
  void Route();
  /// Runs the REST request read last; its answer.
  HttpReply CallRest();
  void DoWrite(HttpReply reply);
  void OnWrite(bool close, boost::beast::error_code ec, std::size_t bytes);
  /// Half-closes and reads what the client still sends, briefly, so that it sees our answer
  /// rather than a reset.
  void DoLinger();
  void OnLinger(boost::beast::error_code ec, std::size_t bytes);
  void DoClose();
  /// Ends a failed step: refuses a request the parser rejected, else closes quietly.
  void Fail(boost::beast::error_code ec, const char* what);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<RequestBody>> parser_;
  /// The request being answered, and where it goes; a call thread reads both while the strand
  /// waits.
  Request request_;
  RoutedRequest routed_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  /// A tunnel request's wait for its session.
  boost::asio::steady_timer wait_timer_;
  /// Scratch space for lingering reads.
  std::array<char, 4096> drain_;
  HttpEnvironment& env_;
  /// The client's address, as the tunnel's per-address limit counts it.
  std::string client_;
  /// Whether the current request allows another one after it.
  bool keep_alive_ = true;
  /// The current request is HEAD: headers only.
  bool head_ = false;
  /// The current request's answer is under way; any later one is dropped.
  bool answered_ = false;
  bool closed_ = false;
};

/// Accepts connections on one listening socket.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
 public:
  HttpListener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor&& acceptor,
               HttpEnvironment& env);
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
  void Fail(boost::beast::error_code ec, const char* what);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  /// Delays the next accept after a failed one.
  boost::asio::steady_timer retry_;
  HttpEnvironment& env_;
};

}  // namespace datasnap::http
