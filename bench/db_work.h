#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct st_mysql;
struct st_mysql_stmt;

namespace bench {

/// Where the sandbox MariaDB listens (its sandbox.env).
struct DbParams {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string password;

  /// Reads DIR/sandbox.env as scripts/mariadb-sandbox writes it.
  static DbParams FromSandbox(const std::string& dir);
};

/// One MariaDB connection over Connector/C, opened the way the program opens its own (same
/// character set, flags and timeouts), so that a baseline pays exactly the database's price.
class DbConn {
 public:
  explicit DbConn(const DbParams& params);
  ~DbConn();
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;

  void Query(std::string_view sql);
  /// The first column of the first row of `sql`, as an integer.
  long long Scalar(std::string_view sql);
  /// Calls `row` with the first column of every row of `sql` (empty for NULL), as it arrives.
  void ForEach(std::string_view sql, const std::function<void(std::string_view)>& row);
  /// The server's version text.
  std::string ServerVersion();
  /// SELECT * FROM `pictures`, every row fetched whole into client memory; the row count.
  size_t ReadWholeTable();
  /// START TRANSACTION, one INSERT of (key, bytes) through a statement prepared once per
  /// connection (empty bytes as NULL), COMMIT: what storing one picture row costs the program.
  void InsertCommit(int32_t key, std::string_view bytes);
  /// The INSERT alone, inside whatever transaction is open.
  void Insert(int32_t key, std::string_view bytes);

 private:
  [[noreturn]] void Fail(const char* what);

  st_mysql* mysql_ = nullptr;
  st_mysql_stmt* insert_ = nullptr;
  /// Picture bytes read so far; counting them makes every row's value be looked at.
  uint64_t bytes_read_ = 0;
};

/// Empties test_db.pictures.
void ResetTable(DbConn& c);
/// Adds `count` rows keyed from `first_key` on, each picture `bytes_each` bytes of Payload().
void FillRows(DbConn& c, int32_t first_key, int count, size_t bytes_each);
/// Adds `count` rows keyed from `first_key` on, each picture `bytes_each` copies of one byte,
/// made by the server itself (INSERT ... SELECT from a sequence table): a table of gigabytes
/// fills at the disk's pace, without the bytes crossing the socket. Raises the server's
/// max_allowed_packet when a picture would not fit in it.
void FillRowsServerSide(DbConn& c, const DbParams& params, int32_t first_key, int count,
                        size_t bytes_each);
/// Empties test_db.pictures at once, whatever its size (TRUNCATE; DELETE when that has to wait
/// for a lock).
void TruncateTable(DbConn& c);
long long RowCount(DbConn& c);

/// Deterministic payload bytes of a given size (every byte value occurs).
std::string Payload(size_t size);

}  // namespace bench
