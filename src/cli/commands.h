#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/options.h"

namespace cli {

/// The server answered with an error: over TCP/IP its exception class, code and message, over
/// REST the HTTP status line (as the name, code 0) and the message of its {"error":...} body.
class ServerError : public std::runtime_error {
 public:
  ServerError(std::string name, int code, const std::string& message)
      : std::runtime_error(message), name(std::move(name)), code(code) {}
  std::string name;
  int code;
};

/// One row as `list` prints it.
struct ListedRow {
  int64_t key = 0;
  /// The picture's byte count; nullopt for a null picture.
  std::optional<uint64_t> size;
};

/// Reports how many of an upload's bytes are sent.
using Progress = std::function<void(uint64_t sent, uint64_t total)>;

/// The commands over one transport. Every method throws ServerError for an error answer,
/// client::ConnectError when the server cannot be reached, client::TimeoutError when it does
/// not answer, UsageError for arguments the method's parameters cannot take, and
/// std::runtime_error for an answer that makes no sense.
class Connection {
 public:
  virtual ~Connection() = default;
  /// DSAdmin.GetPlatformName's answer.
  virtual std::string Ping() = 0;
  /// The call's {"result":[...]} as JSON.
  virtual std::string Call(const std::string& name, const std::vector<std::string>& args) = 0;
  /// Stores `bytes` as one row in pieces of `piece` bytes.
  virtual void Upload(std::istream& bytes, uint64_t total, size_t piece,
                      const Progress& progress) = 0;
  /// The rows DataSetProvider1 gives, in its order.
  virtual std::vector<ListedRow> List() = 0;
};

/// One row of the admin port's index (/pictures.json).
struct IndexedRow {
  int64_t key = 0;
  /// nullopt for a null picture, and then no type either.
  std::optional<uint64_t> size;
  std::string type;
};

/// The console's routes on the admin port (--admin-port, on --host), with the HTTP Basic login
/// of --user and the password when they are given. Throws as Connection does; an answer other
/// than 200 is a ServerError named by its status line.
class AdminClient {
 public:
  explicit AdminClient(const Options& options);
  /// Hands the picture stored under `key` to `sink`, byte for byte, in pieces as they arrive
  /// (never whole).
  void Get(const std::string& key, const std::function<void(std::string_view)>& sink);
  /// Every row, newest first, read `page` at a time.
  void List(const std::function<void(const IndexedRow&)>& each, size_t page = 1000);
  /// The newest `limit` rows.
  std::vector<IndexedRow> Newest(size_t limit);

 private:
  /// The body of a 200 answer to GET `target`; with `sink`, the body goes there instead.
  std::string Fetch(const std::string& target,
                    const std::function<void(std::string_view)>& sink = nullptr);
  std::vector<IndexedRow> Page(const std::string& target, std::optional<int64_t>& next);

  const Options options_;
  std::string authorization_;
};

/// Connects as the options say (transport, host, port, credentials, TLS, timeout).
std::unique_ptr<Connection> Open(const Options& options);

/// The key and picture size of every record of a data packet of the pictures table: the key is
/// its first integer field, the picture its first blob (or bytes) field.
std::vector<ListedRow> RowsOfPacket(std::string_view packet);

}  // namespace cli
