/*
 * Speaks the client side of the DBX protocol over a byte channel: a five-byte handshake, then JSON
 * messages whose data blocks hold raw bytes. Start does the handshake and connects, Prepare
 * fetches a method's handle and parameters, and Execute sends the arguments as a binary row and
 * decodes the row that comes back. Values too long for a block travel in pieces, pulled by the
 * server before its reply and by the client after it. Received bytes not yet used wait in buffer_,
 * shared by all calls, so requests have to run one at a time.
 */
#include "client/dbx_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "datasnap/json_writer.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/row_codec.h"

namespace client {
namespace {

namespace json = boost::json;
using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Value;
using datasnap::tcp::Message;
using datasnap::tcp::MessageReader;
using Clock = std::chrono::steady_clock;

// A channel over a socket it owns, whether it connected it or was handed it. The destructor closes
// the descriptor, so the caller of TcpChannelOn must not close it too.
class Tcp : public DbxChannel {
 public:
  Tcp(uint16_t port, const std::string& host, std::chrono::milliseconds connect_timeout)
      : fd_(ConnectTcp(host, port, connect_timeout, false)) {}
  explicit Tcp(int connected) : fd_(connected) {}
  ~Tcp() override { ::close(fd_); }

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send may take just part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a closed connection into an error here even where SIGPIPE is not ignored.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Appends one batch of up to 64 KiB to out, keeping what it held. False means the server closed
  // or reset the connection; a passed deadline throws.
  bool Read(std::string& out, Clock::time_point deadline) override {
    for (;;) {
      // Computed anew from a fixed deadline in each round, so an interrupted wait does not start
      // over. Less than a whole millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw TimeoutError("no answer from the server in time");
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
      if (r == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNRESET) return false;
      if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
      if (n == 0) return false;
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

 private:
  int fd_ = -1;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

/// A value to send later, in pieces the server pulls.
struct Upload {
  std::string rest;
  // How many bytes of rest are already sent; the value is finished when this equals its size.
  size_t offset = 0;
};

/// The datasnap::Param a prepare reply's tuple describes; out fields read like inputs here, since
/// a client decodes every field of a reply.
datasnap::Param AsReadable(const DbxParam& p) {
  return datasnap::Param{p.name, static_cast<DbxType>(p.type), p.sub_type, Direction::kIn};
}

// Writes the most significant byte first: 300 in 4 bytes becomes 00 00 01 2C.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Appends bytes as a stream field: whole when they fit the block, else a reference with the
/// rest to be pulled.
void AppendStreamField(std::string& row, std::string_view bytes, size_t block,
                       std::vector<Upload>& uploads) {
  // 5 is the tag byte and a 4-byte length. The row so far counts too, since its fields share one
  // block.
  if (row.size() + 5 + bytes.size() <= block) {
    row += '\x08';
    PutBE(row, bytes.size(), 4);
    row += bytes;
    return;
  }
  // 13 is the tag, a 4-byte inline length and the 8-byte full length. With a block of 1024, a row
  // of 100 and a value of 2000 bytes, 911 go inline and 1089 wait in uploads. A row without room
  // gets an inline length of 0.
  size_t inline_bytes = block > row.size() + 13 ? block - row.size() - 13 : 0;
  inline_bytes = std::min(inline_bytes, bytes.size());
  row += '\x0C';
  PutBE(row, inline_bytes, 4);
  PutBE(row, bytes.size(), 8);
  row += bytes.substr(0, inline_bytes);
  uploads.push_back(Upload{std::string(bytes.substr(inline_bytes)), 0});
}

// Writes one field per parameter and matches args by position: a missing argument is sent as null,
// and arguments beyond the last parameter are not looked at. Parts that do not fit are queued in
// field order, the order in which Execute hands them out.
std::string EncodeRequestRow(const std::vector<DbxParam>& params, const std::vector<Value>& args,
                             size_t block, std::vector<Upload>& uploads) {
  std::string row;
  for (size_t i = 0; i < params.size(); ++i) {
    const DbxParam& p = params[i];
    const Value& v = i < args.size() ? args[i] : Value{};
    bool output = p.direction == static_cast<int>(Direction::kOut) ||
                  p.direction == static_cast<int>(Direction::kReturn);
    // Out and return parameters send no value but keep their place as a null field, so the
    // positions of the others hold. In/out parameters do send theirs.
    if (output || datasnap::IsNull(v)) {
      row += '\xC0';
    } else if (const auto* t = std::get_if<rtl::Text>(&v)) {
      std::string utf8 = rtl::TextToUtf8(*t);
      if (utf8.size() <= 65535) {
        datasnap::tcp::AppendStringField(row, utf8);
      } else {
        AppendStreamField(row, utf8, block, uploads);
      }
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      datasnap::tcp::AppendIntegerField(row, *n);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      datasnap::tcp::AppendBooleanField(row, *b);
    } else if (const auto* s = std::get_if<datasnap::Stream>(&v)) {
      AppendStreamField(row, s->bytes, block, uploads);
    } else if (const auto* o = std::get_if<rtl::OleVariant>(&v)) {
      std::string content = datasnap::tcp::EncodeVariantContent(*o);
      if (content.empty()) {
        row += '\xC0';
        continue;
      }
      size_t inline_bytes = content.size();
      // 3 is the tag and a 2-byte length, which is why content above 65535 bytes is split even
      // when the block has room.
      if (row.size() + 3 + content.size() > block || content.size() > 65535) {
        // Everything up to the end of the inline bytes fills the block exactly.
        inline_bytes = block > row.size() + 4 ? block - row.size() - 3 : 1;
        // With a block of 1024, a row of 100 and content of 2000 bytes, 921 go inline and 1079 are
        // queued. At least one byte goes inline, even when the block is already full.
        inline_bytes = std::min<size_t>({inline_bytes, 65535, content.size()});
      }
      row += '\x10';
      PutBE(row, inline_bytes, 2);
      row.append(content, 0, inline_bytes);
      if (inline_bytes < content.size()) uploads.push_back(Upload{content.substr(inline_bytes), 0});
    } else {
      throw std::runtime_error("the client cannot send this value");
    }
  }
  return row;
}

// The bytes go in raw, without quotes or escapes, so the reader has to go by the count. A minus
// sign marks the last piece: abc is framed as [3,abc], or as [-3,abc] when it is the last.
void AppendPiece(std::string& out, std::string_view bytes, bool last) {
  out += "{\"data\":[";
  if (last) out += '-';
  out += std::to_string(bytes.size());
  out += ',';
  out += bytes;
  out += "]}";
}

}  // namespace

std::unique_ptr<DbxChannel> TcpChannel(uint16_t port, const std::string& host,
                                       std::chrono::milliseconds connect_timeout) {
  return std::make_unique<Tcp>(port, host, connect_timeout);
}

std::unique_ptr<DbxChannel> TcpChannelOn(int connected) { return std::make_unique<Tcp>(connected); }

// True only for a JSON object whose "error" holds a string name, an integer code and a string
// message. error is written after all three are checked, so false leaves it untouched. Text that
// does not parse, as a reply with raw bytes may not, counts as no error.
bool ParseErrorReply(std::string_view raw, DbxErrorReply& error) {
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec);
  if (ec || !v.is_object()) return false;
  const json::value* e = v.get_object().if_contains("error");
  if (!e || !e->is_object()) return false;
  const json::object& o = e->get_object();
  const auto* name = o.if_contains("name");
  const auto* code = o.if_contains("code");
  const auto* message = o.if_contains("message");
  if (!name || !name->is_string() || !code || !code->is_int64() || !message ||
      !message->is_string()) {
    return false;
  }
  error.name = name->get_string().c_str();
  error.code = static_cast<int>(code->get_int64());
  error.message = message->get_string().c_str();
  return true;
}

DbxClient::DbxClient(uint16_t port, std::chrono::milliseconds timeout)
    : DbxClient(TcpChannel(port), timeout) {}

DbxClient::DbxClient(std::unique_ptr<DbxChannel> channel, std::chrono::milliseconds timeout)
    : channel_(std::move(channel)),
      timeout_(timeout),
      reader_(std::make_unique<MessageReader>(size_t{1} << 30)) {}

DbxClient::~DbxClient() = default;

// The handshake has to come first. The connect reply is compared as exact text, so one that
// differs only in spacing is refused as well.
void DbxClient::Start(int buffer_kb) {
  Handshake();
  std::string reply = Connect(buffer_kb);
  if (reply != R"({"result":[0,"DataSnap",2]})") {
    DbxErrorReply error;
    if (ParseErrorReply(reply, error)) {
      throw std::runtime_error("the server refused the connect: " + error.message);
    }
    throw std::runtime_error("unexpected connect reply: " + reply);
  }
}

void DbxClient::Handshake() {
  Send(std::string(5, '\x05'));
  auto deadline = Clock::now() + timeout_;
  while (buffer_.size() < 5) {
    if (!channel_->Read(buffer_, deadline)) {
      throw std::runtime_error("server closed during the handshake");
    }
  }
  // The length is given because the literal contains zero bytes, the first of which would end a
  // plain C string. Bytes beyond the five stay in buffer_ for ReadMessage.
  if (buffer_.substr(0, 5) != std::string("\x06\x00\x00\x00\x00", 5)) {
    throw std::runtime_error("unexpected handshake reply");
  }
  buffer_.erase(0, 5);
}

std::string DbxClient::Connect(int buffer_kb, std::string_view user, std::string_view password) {
  // Execute uses this size for its row and its pieces: the buffer less 2 KiB, but at least 1024
  // bytes. A buffer of 32 gives 30720, one of 2 gives 1024.
  block_bytes_ = std::max<long>(1024, (static_cast<long>(buffer_kb) - 2) * 1024);
  // User and password are taken as a pair, both from the arguments or both from credentials_; a
  // password given without a user is ignored.
  const bool given = !user.empty();
  std::string request =
      R"({"method":"connect","params":[{"DriverName":"DataSnap","HostName":"127.0.0.1",)"
      R"("Port":"211","CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/",)"
      R"("BufferKBSize":")" +
      std::to_string(buffer_kb) + R"(","DSAuthenticationUser":)";
  datasnap::AppendJsonString(request, given ? user : std::string_view(credentials_.user));
  request += R"(,"DSAuthenticationPassword":)";
  datasnap::AppendJsonString(request, given ? password : std::string_view(credentials_.password));
  request += "}]}";
  Send(request);
  return ReadMessage();
}

std::string DbxClient::GetDatabase() {
  Send(R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})");
  return ReadMessage();
}

// An error reply is not thrown but comes back in command.error, with raw set. A reply of another
// shape throws, as at() and the as_ calls check what they find.
DbxCommand DbxClient::Prepare(std::string_view name) {
  std::string request = R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",)";
  datasnap::AppendJsonString(request, name);
  request += "]}";
  Send(request);
  DbxCommand command;
  command.raw = ReadMessage();
  if (ParseErrorReply(command.raw, command.error)) return command;
  json::value v = json::parse(command.raw);
  const json::array& result = v.at("result").as_array();
  command.handle = result.at(0).at("handle").at(0).as_int64();
  const json::array& params = result.at(2).at("parameters").as_array();
  // The list starts with its own count: [2, A, B] has three elements and describes two parameters,
  // hence the start at 1 below.
  if (params.at(0).as_int64() != static_cast<int64_t>(params.size() - 1)) {
    throw std::runtime_error("parameter count does not match: " + command.raw);
  }
  for (size_t i = 1; i < params.size(); ++i) {
    const json::array& t = params[i].as_array();
    command.params.push_back(
        DbxParam{static_cast<int>(t.at(0).as_int64()), static_cast<int>(t.at(1).as_int64()),
                 static_cast<int>(t.at(2).as_int64()), t.at(5).as_string().c_str()});
  }
  return command;
}

// Sends the row, serves the server's pulls until the real reply comes, then pulls what the reply
// left out. The command has to come from Prepare on this connection, as its handle is sent back.
// Replies that do not fit the protocol throw.
DbxResult DbxClient::Execute(const DbxCommand& command, const std::vector<Value>& args) {
  std::vector<Upload> uploads;
  std::string row = EncodeRequestRow(command.params, args, block_bytes_, uploads);
  std::string request =
      R"({"method":"execute","params":[{"handle":[)" + std::to_string(command.handle) + "]},";
  AppendPiece(request, row, false);
  request += "]}";
  Send(request);

  DbxResult result;
  size_t current = 0;
  for (;;) {
    std::string raw = ReadMessage();
    if (!StartsWith(raw, R"({"more_blob":)")) {
      result.raw = std::move(raw);
      break;
    }
    result.server_pulls.push_back(raw);
    if (current >= uploads.size()) throw std::runtime_error("pull with nothing to send: " + raw);
    Upload& u = uploads[current];
    // A pull is answered from the first unfinished value in the queue, whatever it names. With
    // blocks of 30720, a rest of 70000 bytes goes out as 30720, 30720 and, marked as last, 8560.
    size_t n = std::min(block_bytes_, u.rest.size() - u.offset);
    bool last = u.offset + n == u.rest.size();
    std::string piece;
    AppendPiece(piece, std::string_view(u.rest).substr(u.offset, n), last);
    u.offset += n;
    if (last) ++current;
    Send(piece);
  }
  if (current < uploads.size()) throw std::runtime_error("reply before the value was sent whole");
  if (ParseErrorReply(result.raw, result.error)) return result;

  // The row of a reply (if any) is the block in its second element.
  const std::string short_reply = R"({"result":[{"rows":[0]}]})";
  // A reply without a row is a success too, with values left empty.
  result.ok = true;
  if (result.raw == short_reply) return result;
  const std::string head = R"({"result":[{"rows":[0]},{"data":[)";
  if (!StartsWith(result.raw, head) || result.raw.substr(result.raw.size() - 4) != "]}]}") {
    throw std::runtime_error("unexpected execute reply: " + result.raw.substr(0, 200));
  }
  // The first comma after the head ends the byte count; later ones may belong to the row, which is
  // raw bytes. From 3,abc]}]} the row is abc.
  size_t comma = result.raw.find(',', head.size());
  result.row = result.raw.substr(comma + 1, result.raw.size() - 4 - comma - 1);

  std::vector<datasnap::Param> readable;
  for (const DbxParam& p : command.params) readable.push_back(AsReadable(p));
  std::vector<datasnap::tcp::RowField> fields = datasnap::tcp::SplitRow(result.row, readable);
  for (size_t i = 0; i < fields.size(); ++i) {
    // Each piece is read before the next is asked for, so the answer belongs to field i.
    while (!fields[i].complete()) {
      Send(R"({"method":"more_blob","params":[)" + std::to_string(command.handle) + ",1,0," +
           std::to_string(i) + ",true,0]}");
      ++result.client_pulls;
      std::string raw = ReadMessage();
      const std::string open = R"({"result":[{"data":[)";
      if (!StartsWith(raw, open)) throw std::runtime_error("unexpected more_blob reply: " + raw);
      size_t c = raw.find(',', open.size());
      long long n = std::stoll(raw.substr(open.size(), c - open.size()));
      std::string_view bytes =
          std::string_view(raw).substr(c + 1, static_cast<size_t>(std::llabs(n)));
      // substr stops at the end of raw, so this finds a reply that is too short as well as one
      // with bytes left over. The 4 are the closing ]}]}.
      if (raw.size() != c + 1 + bytes.size() + 4) throw std::runtime_error("bad piece length");
      auto r = datasnap::tcp::AddPiece(fields[i], readable[i], bytes, n < 0);
      if (r == datasnap::tcp::PieceResult::kInvalid) {
        throw std::runtime_error("pieces do not add up to the declared length");
      }
      if (r == datasnap::tcp::PieceResult::kMore && n < 0) {
        throw std::runtime_error("last piece before the value was whole");
      }
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    result.values.push_back(datasnap::tcp::DecodeField(readable[i], std::move(fields[i])));
  }
  return result;
}

// A prepare error is handed back in the form Execute uses, so the caller checks one result for
// both steps.
DbxResult DbxClient::Call(std::string_view name, const std::vector<Value>& args) {
  DbxCommand command = Prepare(name);
  if (!command.ok()) {
    DbxResult r;
    r.error = command.error;
    r.raw = command.raw;
    return r;
  }
  return Execute(command, args);
}

// Sends the request and reads no reply, as CommandClose and Disconnect do too.
void DbxClient::ReaderClose(int64_t reader, int64_t command) {
  Send(R"({"method":"reader_close","params":[)" + std::to_string(reader) + "," +
       std::to_string(command) + "]}");
}

void DbxClient::CommandClose(int64_t handle) {
  Send(R"({"method":"command_close","params":[)" + std::to_string(handle) + "]}");
}

void DbxClient::Disconnect() { Send(R"({"method":"disconnect","params":[0]})"); }

void DbxClient::Send(std::string_view raw) { channel_->Write(raw); }

// Returns the next whole message as received. One deadline covers all its reads, so a message that
// trickles in still has to be complete within timeout_.
std::string DbxClient::ReadMessage() {
  auto deadline = Clock::now() + timeout_;
  std::string raw;
  Message message;
  for (;;) {
    // The channel is read only when buffer_ is used up, so a message that arrived with the last
    // one needs no wait. This relies on Parse taking all the bytes whenever it needs more.
    if (buffer_.empty() && !channel_->Read(buffer_, deadline)) {
      throw std::runtime_error("server closed the connection");
    }
    const char* begin = buffer_.data();
    const char* p = begin;
    auto r = reader_->Parse(p, begin + buffer_.size(), message);
    // Parse moves p past what it used; that part joins raw, and the start of a following message
    // stays in buffer_.
    raw.append(begin, static_cast<size_t>(p - begin));
    buffer_.erase(0, static_cast<size_t>(p - begin));
    if (r == MessageReader::Result::kGood) return raw;
    if (r == MessageReader::Result::kBad) {
      throw std::runtime_error("malformed message from the server: " + raw.substr(0, 200));
    }
  }
}

bool DbxClient::ServerClosed(std::chrono::milliseconds wait) {
  // Unread bytes count as open, even if the server has closed behind them. Bytes that arrive
  // during the wait below also give false and stay for the next ReadMessage.
  if (!buffer_.empty()) return false;
  try {
    return !channel_->Read(buffer_, Clock::now() + wait);
  } catch (const std::runtime_error&) {
    return false;  // still open at the deadline
  }
}

}  // namespace client
