#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/call_pool.h"
#include "datasnap/http/body_budget.h"
#include "datasnap/http/connection_set.h"
#include "datasnap/http/http_reply.h"
#include "datasnap/http/http_service.h"
#include "datasnap/http/http_stream.h"
#include "datasnap/http/inline_calls.h"
#include "datasnap/http/request_body.h"
#include "datasnap/http/rest_handler.h"
#include "datasnap/http/routed_request.h"
#include "datasnap/http/tunnel_handler.h"

namespace datasnap::http {

/// How long a closing connection keeps reading what the client still sends.
inline constexpr std::chrono::seconds kLingerTime{2};

/// What every connection of one service shares.
struct HttpEnvironment {
  const HttpOptions& options;
  /// Where requests are routed to their methods.
  const MethodTable& table;
  const RestHandler& rest;
  TunnelHandler& tunnel;
  /// Runs REST calls, which block.
  CallPool& calls;
  /// REST calls running on socket threads.
  InlineCalls& inline_calls;
  ConnectionSet& connections;
  /// What every request body being read or held counts against.
  BodyBudget& bodies;
};

/// Whether a Host header's value (its port ignored, letter case too) is among `allowed`
/// (lower case, without ports).
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& allowed);
/// Whether an Origin header's value is among `allowed` (lower case), letter case ignored.
bool OriginAllowed(std::string_view origin_header, const std::vector<std::string>& allowed);
/// Whether a Sec-Fetch-Site header's value says a browser sent the request for a page of another
/// site or another origin of the same site ("cross-site", "same-site").
bool CrossSiteFetch(std::string_view sec_fetch_site);

/// How long the thread that answered a REST call waits for the connection's next request before
/// it leaves the connection to the socket threads again.
inline constexpr std::chrono::milliseconds kNextHttpRequestWait{1};
/// How many requests in a row a socket thread's inline slot serves on one connection before the
/// connection goes back to the socket threads, so that other connections get the slot in turn.
inline constexpr int kInlineRequestsInARow = 64;
/// The most a connection's buffer grows to for one read of a body that keeps filling it, and
/// the most it keeps between requests.
inline constexpr size_t kLargestBodyRead = 64 * 1024;
inline constexpr size_t kSmallBuffer = 4096;
/// The send room a thread holding a TLS connection wants before it reads, for what OpenSSL may
/// have to send back meanwhile.
inline constexpr size_t kTlsReadRoom = 4096;

/// One HTTP connection, plain or TLS: reads a request, has it answered, writes the answer, and
/// only then reads the next. Every handler runs on the connection's strand, except while the
/// thread that ran a REST call holds the connection (`AnswerHere`): then the strand runs
/// nothing of it but a close, which waits for close_mutex_.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpStream&& stream, HttpEnvironment& env);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Run();
  /// Closes the connection from any thread.
  void Close();

 private:
  using Request = boost::beast::http::request<RequestBody>;

  /// TLS only: the handshake, within the time the first request's header has.
  void DoHandshake();
  void OnHandshake(boost::beast::error_code ec);
  /// A fresh parser for the next request, within the connection's limits.
  void OpenParser();
  void DoReadHeader();
  /// Reads on into the parser already open, within the idle limit.
  void ContinueHeader();
  void OnReadHeader(boost::beast::error_code ec, std::size_t bytes);
  /// The refusal of a header whose body the service cannot read or take; nullopt for none.
  std::optional<HttpReply> CheckBody();
  void OnContinueWritten(boost::beast::error_code ec, std::size_t bytes);
  void DoReadBody();
  /// Reads what comes of the body, within its time and its pace.
  void ReadBodyPart();
  void OnReadBody(boost::beast::error_code ec, std::size_t bytes);
  /// Has the request read last answered; a failure to (no memory, no thread) refuses it.
  void Dispatch();
  void Route();
  /// Takes the parsed request out of the parser.
  void TakeRequest();
  /// Has the request taken last answered: refused, logged in, or served.
  void Decide();
  /// The refusal of a request for another host or from an origin not allowed; nullopt for none.
  std::optional<HttpReply> CheckHostAndOrigin() const;
  /// Checks the request's HTTP Basic credentials on a call thread (the hash is slow), then
  /// serves it or refuses it with 401, held back for an address that failed often.
  void Login(std::string user, std::string password);
  /// Serves the routed request, as `authenticated_` says.
  void Serve();
  /// Runs a step that answers the request; a failure to (no memory, no thread) refuses it.
  template <class F>
  void Answering(F&& step);
  /// Runs the REST request read last; its answer.
  HttpReply CallRest();
  /// On the thread that ran a REST call while that thread may stay: writes `reply` itself and
  /// serves the requests that follow at once, bodiless REST calls that need no login, until one
  /// does not come in time or needs the strand; then the strand goes on. A plain socket is read
  /// and written directly meanwhile, without waiting (out of the socket threads' sight while the
  /// next request is waited for); a TLS one stays with its SSL stream, written
  /// only when the socket has room for the whole answer. `pool` is the call pool whose thread
  /// this is, or null on a socket thread that holds an inline slot.
  void AnswerHere(HttpReply reply, const CallPool* pool);
  /// AnswerHere's steps, each false when the strand must go on from there (posted already);
  /// `yield` gives the connection back to the strand without waiting for its next request.
  bool SendHere(bool close);
  bool ReadHere(const CallPool* pool, bool yield);
  /// Reads the body of the request whose header ReadHere read, on this thread while its bytes
  /// keep coming over plain HTTP; false when the strand goes on with it (or fails the read).
  bool ReadBodyHere();
  /// The socket's descriptor into held_, for reads and writes that never wait; false when it is
  /// closed. `out_of_sight`: taken out of the socket threads' sight as well, for a wait for the
  /// next request (given back by HandBack). Under close_mutex_.
  bool HoldLocked(bool out_of_sight);
  /// What writing response_ sends, near enough (TLS records not counted).
  size_t AnswerBytes() const;
  /// Whether the socket's send buffer takes `bytes` now without waiting (TLS: a blocking write).
  bool RoomToSend(size_t bytes);
  /// Ends AnswerHere's direct use of the socket, giving it back to the socket threads when it was
  /// out of their sight; one closed meanwhile is closed here.
  void HandBack() noexcept;
  /// Hands the connection back to its strand, which runs `step`.
  template <class F>
  void OnStrand(F&& step);
  /// The answer's message in response_; false when nothing is to be written (closed, or
  /// answered already). `close` says whether the connection ends after it.
  bool PrepareAnswer(HttpReply reply, bool& close);
  void DoWrite(HttpReply reply);
  void OnWrite(bool close, boost::beast::error_code ec, std::size_t bytes);
  /// Half-closes and reads what the client still sends, briefly, so that it sees our answer
  /// rather than a reset.
  void DoLinger();
  void OnLinger(boost::beast::error_code ec, std::size_t bytes);
  void DoClose();
  /// The kinds of step that can fail: reading a request, or writing an answer.
  enum class Step { kRead, kWrite };
  /// Ends a failed step: refuses a request the parser rejected, else closes quietly.
  void Fail(boost::beast::error_code ec, Step step);

  HttpStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<RequestBody>> parser_;
  /// The request being answered, and where it goes; a call thread reads both while the strand
  /// waits.
  Request request_;
  RoutedRequest routed_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  /// What AnswerHere did not get out of response_ at once, for the strand to write.
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
      serializer_;
  /// A tunnel request's wait for its session.
  boost::asio::steady_timer wait_timer_;
  /// When the current body began to be read.
  std::chrono::steady_clock::time_point body_start_;
  /// The body bytes the last read brought; while a read runs, those held before it.
  size_t body_read_ = 0;
  /// Scratch space for lingering reads.
  std::array<char, 4096> drain_;
  HttpEnvironment& env_;
  /// The client's address, as the tunnel's per-address limit counts it.
  std::string client_;
  /// The current request carried valid HTTP Basic credentials.
  bool authenticated_ = false;
  /// Whether the current request allows another one after it.
  bool keep_alive_ = true;
  /// The current request is HEAD: headers only.
  bool head_ = false;
  /// The current request's answer is under way; any later one is dropped.
  bool answered_ = false;
  /// Set on the strand, under close_mutex_; read by a thread that holds the connection.
  std::atomic<bool> closed_ = false;
  /// Held while the socket is closed, and by AnswerHere while it uses the socket.
  std::mutex close_mutex_;
  /// The socket's descriptor while AnswerHere reads and writes it directly, -1 otherwise, and
  /// whether it is out of the socket threads' sight meanwhile; guarded by close_mutex_.
  int held_ = -1;
  bool released_ = false;
  boost::asio::ip::tcp protocol_family_ = boost::asio::ip::tcp::v4();
  /// The deadline of the next header is already running (the handshake's).
  bool header_deadline_set_ = false;
};

}  // namespace datasnap::http
