#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/socket.h"
#include "datasnap/value.h"

namespace datasnap::tcp {
class MessageReader;
}

namespace client {

/// Where a DBX client's bytes go: a socket, or anything else that carries the same stream.
class DbxChannel {
 public:
  virtual ~DbxChannel() = default;
  virtual void Write(std::string_view bytes) = 0;
  /// Appends what arrives before `deadline` (at least one byte) to `out`; false when the peer
  /// closed. Throws std::runtime_error at the deadline.
  virtual bool Read(std::string& out, std::chrono::steady_clock::time_point deadline) = 0;
};

/// A blocking TCP connection to 127.0.0.1 (or `host`, a name or an address). Throws
/// ConnectError when it cannot be made within `connect_timeout`.
std::unique_ptr<DbxChannel> TcpChannel(
    uint16_t port, const std::string& host = "127.0.0.1",
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

/// A channel over a TCP socket already connected (from an address of the caller's choosing, say);
/// it closes the socket when it ends.
std::unique_ptr<DbxChannel> TcpChannelOn(int connected);

/// What connect sends as DSAuthenticationUser and DSAuthenticationPassword.
struct Credentials {
  std::string user;
  std::string password;
};

/// One parameter as a prepare reply describes it.
struct DbxParam {
  int type = 0;
  int sub_type = 0;
  int direction = 1;
  std::string name;
};

/// An error reply's three members.
struct DbxErrorReply {
  std::string name;
  int code = 0;
  std::string message;
};

/// A prepared command, or the error its prepare got.
struct DbxCommand {
  int64_t handle = 0;
  std::vector<DbxParam> params;
  /// The prepare reply as it came.
  std::string raw;
  bool ok() const { return handle > 0; }
  DbxErrorReply error;
};

/// The outcome of one execute.
struct DbxResult {
  bool ok = false;
  DbxErrorReply error;
  /// The reply message as it came (the first block of a cut row included).
  std::string raw;
  /// One value per parameter (null for pure inputs) when the reply carried a row.
  std::vector<datasnap::Value> values;
  /// The reply row's first block as it came.
  std::string row;
  /// The server's {"more_blob":...} objects this execute answered, and the client's more_blob
  /// requests it sent.
  std::vector<std::string> server_pulls;
  int client_pulls = 0;
};

/// A DataSnap TCP/IP client written from the protocol notes: handshake, connect, prepare,
/// execute with typed values (large values cut into a first block and pieces the server pulls),
/// fetching cut reply values with more_blob, and the closing messages. Every read has a
/// deadline, so a caller never hangs: a missed deadline throws TimeoutError, other protocol
/// surprises std::runtime_error. The tests, the benchmarks and vornhold-cli use it.
class DbxClient {
 public:
  explicit DbxClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  explicit DbxClient(std::unique_ptr<DbxChannel> channel,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~DbxClient();
  DbxClient(const DbxClient&) = delete;
  DbxClient& operator=(const DbxClient&) = delete;

  /// Sent with every later connect; empty by default.
  void set_credentials(Credentials credentials) { credentials_ = std::move(credentials); }

  /// Handshake and connect; `buffer_kb` is sent as BufferKBSize and sets the block size.
  void Start(int buffer_kb = 32);
  void Handshake();
  /// Sends connect and returns its reply.
  /// A non-empty `user` is sent instead of the credentials set before.
  std::string Connect(int buffer_kb = 32, std::string_view user = {},
                      std::string_view password = {});
  /// The Dbx.MetaData GetDatabase reply, raw.
  std::string GetDatabase();

  DbxCommand Prepare(std::string_view name);
  /// Runs a prepared command with one value per parameter (out and return slots may be null).
  DbxResult Execute(const DbxCommand& command, const std::vector<datasnap::Value>& args);
  /// Prepare, then execute; a failed prepare comes back as the result's error.
  DbxResult Call(std::string_view name, const std::vector<datasnap::Value>& args);

  void ReaderClose(int64_t reader, int64_t command);
  void CommandClose(int64_t handle);
  void Disconnect();

  /// Writes bytes as they are.
  void Send(std::string_view raw);
  /// Reads one whole message, raw; throws at the deadline or when the server closes.
  std::string ReadMessage();
  /// True when the server closes the connection within `wait` without sending anything more.
  bool ServerClosed(std::chrono::milliseconds wait);
  /// Block size from the BufferKBSize sent with connect.
  size_t block_bytes() const { return block_bytes_; }

 private:
  /// Where the bytes go.
  std::unique_ptr<DbxChannel> channel_;
  std::chrono::milliseconds timeout_;
  /// Cuts what arrives into messages.
  std::unique_ptr<datasnap::tcp::MessageReader> reader_;
  /// Bytes read but not yet cut into messages.
  std::string buffer_;
  size_t block_bytes_ = 30720;
  Credentials credentials_;
};

/// Parses an error reply; false when `raw` is not one.
bool ParseErrorReply(std::string_view raw, DbxErrorReply& error);

}  // namespace client
