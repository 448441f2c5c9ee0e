/*
 * Client sides of the bench's loads: constructors connect and prepare, and each later call repeats
 * one unit of work on the open connection. The DBX clients execute commands prepared once, the
 * REST client carries a session id from one answer into the next request, and the middle client
 * sends a small binary frame over a plain socket. Calls that fail end in an exception rather than
 * a return value. The objects change their own state without locks and expect one call at a time.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

void Check(const testing_support::DbxResult& r, const char* what) {
  if (!r.ok) throw std::runtime_error(std::string(what) + ": " + r.error.message);
}

// Throws on a failed prepare, so a client whose constructor finished holds only commands that can
// be executed.
testing_support::DbxCommand Prepared(testing_support::DbxClient& c, std::string_view name) {
  testing_support::DbxCommand cmd = c.Prepare(name);
  if (!cmd.ok())
    throw std::runtime_error("prepare " + std::string(name) + ": " + cmd.error.message);
  return cmd;
}

}  // namespace

TcpHelloClient::TcpHelloClient(uint16_t port, std::u16string text,
                               std::chrono::milliseconds timeout,
                               const testing_support::Credentials* login)
    : client_(port, timeout), text_(std::move(text)) {
  // Set before Start, because the login travels with the connect.
  if (login) client_.set_credentials(*login);
  client_.Start();
  hello_ = Prepared(client_, "TServerMethods1.Hello");
}

void TcpHelloClient::Call() { Call(text_); }

void TcpHelloClient::Call(const std::u16string& text) {
  Check(client_.Execute(hello_, {datasnap::Value(text)}), "Hello");
}

TcpUploadClient::TcpUploadClient(uint16_t port, std::string payload,
                                 std::chrono::milliseconds timeout)
    : client_(port, timeout), payload_(std::move(payload)) {
  client_.Start();
  zero_ = Prepared(client_, "TServerMethods1.ZeroGlobalBuffer");
  packets_ = Prepared(client_, "TServerMethods1.GetstreamByPackets");
  store_ = Prepared(client_, "TServerMethods1.GlobalBufferToMySQL");
}

void TcpUploadClient::Upload() {
  // The order matters: the accumulator is emptied, filled with the whole payload, then stored. A
  // step that fails throws, and the later ones are not sent.
  Check(client_.Execute(zero_, {}), "ZeroGlobalBuffer");
  Check(client_.Execute(packets_, {datasnap::Value(datasnap::Stream{payload_}),
                                   datasnap::Value(static_cast<int64_t>(payload_.size()))}),
        "GetstreamByPackets");
  Check(client_.Execute(store_, {}), "GlobalBufferToMySQL");
}

RestClient::RestClient(uint16_t port, std::chrono::milliseconds timeout, std::string authorization)
    : http_(port, "127.0.0.1", timeout), authorization_(std::move(authorization)) {
  http_.Connect();
}

std::string RestClient::Get(std::string_view target) { return Send("GET", target, {}); }

std::string RestClient::Post(std::string_view target, std::string_view body) {
  return Send("POST", target, body);
}

std::string RestClient::Send(std::string_view method, std::string_view target,
                             std::string_view body) {
  testing_support::HttpHeaders headers;
  if (!session_.empty()) headers.emplace_back("Pragma", "dssession=" + session_);
  if (session_.empty() && !authorization_.empty()) {
    headers.emplace_back("Authorization", authorization_);
  }
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  testing_support::HttpResponse r = http_.Request(method, target, body, headers);
  if (r.status != 200) {
    throw std::runtime_error("HTTP " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
  }
  const std::string pragma = r.Header("Pragma");
  if (const size_t at = pragma.find("dssession="); at != std::string::npos) {
    // 10 is the length of "dssession=". From "dssession=12.34,x=1" the id runs from 10 up to the
    // comma at 15, "12.34". Without a comma find returns npos, and the count still reaches past
    // the end, so substr takes the rest.
    const size_t from = at + 10;
    session_ = pragma.substr(from, pragma.find(',', from) - from);
  }
  // A member of a local is not moved by itself on return; without std::move the body would be
  // copied.
  return std::move(r.body);
}

RestUploadClient::RestUploadClient(uint16_t port, std::shared_ptr<const std::string> body,
                                   std::chrono::milliseconds timeout)
    : rest_(port, timeout), body_(std::move(body)) {}

void RestUploadClient::Upload() {
  rest_.Get("/datasnap/rest/TServerMethods1/ZeroGlobalBuffer/");
  // Quoted, the name is taken as it is; unquoted, POST would look for "updateGetstreamByPackets".
  rest_.Post("/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22/", *body_);
  rest_.Get("/datasnap/rest/TServerMethods1/GlobalBufferToMySQL/");
}

std::string RestUploadClient::UploadBody(std::string_view payload) {
  std::string body = R"({"_parameters":[[)";
  // A byte takes at most three digits and a comma, hence four per byte; the 64 covers the text
  // around them.
  body.reserve(payload.size() * 4 + 64);
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i) body += ',';
    // The cast keeps bytes from 128 up positive: 0xE9 is written as 233, not -23.
    body += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  // The bytes 1 and 255 end up as {"_parameters":[[1,255],2]}.
  body += "]," + std::to_string(payload.size()) + "]}";
  return body;
}

MiddleClient::MiddleClient(uint16_t port, std::string payload, int32_t first_key)
    : next_key_(first_key) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket has to be closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to the middle baseline");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bytes 0 to 3 are for the key and 4 to 7 hold the payload's length, both lowest byte first,
  // then comes the payload. A length of 1000, 0x3E8, is written E8 03 00 00. Only the key differs
  // between rows, so the frame is built once and Store overwrites its first four bytes.
  frame_.assign(8, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame_[4 + i] = static_cast<char>(n >> (8 * i));
  frame_ += payload;
}

MiddleClient::~MiddleClient() {
  if (fd_ >= 0) ::close(fd_);
}

void MiddleClient::Store() {
  // The key is used up even if the store fails, so a later call goes on with the next one.
  // Unsigned, so that the shifts below work on plain bits.
  const auto key = static_cast<uint32_t>(next_key_++);
  for (int i = 0; i < 4; ++i) frame_[i] = static_cast<char>(key >> (8 * i));
  for (size_t sent = 0; sent < frame_.size();) {
    // send may take only part of the frame, so the loop goes on from there. MSG_NOSIGNAL turns a
    // closed peer into an error here instead of a SIGPIPE that would end the bench.
    const ssize_t n = ::send(fd_, frame_.data() + sent, frame_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the middle baseline");
    sent += static_cast<size_t>(n);
  }
  char answer = 1;
  // Waiting for the answer keeps one row in flight per client. recv gives 0 when the server has
  // closed; an answer byte of 0 means stored.
  if (::recv(fd_, &answer, 1, MSG_WAITALL) != 1) throw std::runtime_error("middle baseline closed");
  if (answer != 0) throw std::runtime_error("the middle baseline did not store the row");
}

}  // namespace bench
