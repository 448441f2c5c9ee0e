#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/health.h"
#include "rtl/exception.h"
#include "rtl/live_stats.h"
#include "settings/settings.h"

struct st_mysql;
struct st_mysql_stmt;

namespace db {

/// A failure of the database layer: the message and code of the client library or server, with
/// the database origin, by which a transport knows how to report it. The message is what a
/// client may see; see ClientFacingError for the failures whose own text stays on the server.
class Error : public rtl::Exception {
 public:
  Error(const std::string& message, unsigned code) : Error(message, code, message) {}
  /// `message` for clients, `detail` the library's or server's own text.
  Error(const std::string& message, unsigned code, std::string detail)
      : rtl::Exception("EMySQLError", message, rtl::ErrorOrigin::kDatabase),
        code_(code),
        detail_(std::move(detail)) {}
  /// The MySQL error number (0 when the failure is our own).
  unsigned code() const { return code_; }
  /// The full text, for the server's log and for tests; what() unless that is a fixed text.
  const std::string& detail() const { return detail_; }

 private:
  unsigned code_;
  std::string detail_;
};

/// The stored connection settings of the module, plus the deployment's host, user, password and
/// TLS.
struct ConnectParams {
  std::string host = "localhost";
  unsigned port = 0;  ///< 0: the client library's default port
  std::string socket;
  std::string user = "root";
  std::string password;
  /// Off: no TLS. Preferred: TLS when the server offers it, its certificate unchecked.
  /// Required: TLS or no connection, the server's certificate verified against tls_ca (the
  /// system's CAs when empty) and its name against the host.
  settings::DatabaseTls tls = settings::DatabaseTls::kOff;
  std::string tls_ca;
  std::string database = "test_db";
  unsigned connect_timeout_s = 10;
  /// [database] read_timeout_seconds and write_timeout_seconds.
  unsigned read_timeout_s = 20;
  unsigned write_timeout_s = 20;
  /// Where the connections' failures are counted; null: nowhere.
  rtl::LiveStats* stats = nullptr;
  /// What the connections' failures to connect, lost links and refusals tell (see
  /// HealthOfFailure); null: nobody.
  Health* health = nullptr;
  /// Whether a link or privilege failure that the health does not take writes its full text to
  /// the log (throttled). Off for the probe, whose failures reach the log through the health.
  bool report_failures = true;
};

ConnectParams FromSettings(const settings::Settings& s);

/// Where and as whom `params` connect, for messages: "127.0.0.1:3306 as root", or
/// "socket /run/mysqld/mysqld.sock as root". Never the password.
std::string Describe(const ConnectParams& params);

/// MySQL error numbers the program acts on.
namespace code {
inline constexpr unsigned kDuplicateEntry = 1062;   ///< ER_DUP_ENTRY
inline constexpr unsigned kPacketTooLarge = 1153;   ///< ER_NET_PACKET_TOO_LARGE
inline constexpr unsigned kLockWaitTimeout = 1205;  ///< ER_LOCK_WAIT_TIMEOUT
inline constexpr unsigned kDeadlock =
    1213;  ///< ER_LOCK_DEADLOCK, also a cluster's certification conflict
inline constexpr unsigned kConnectionKilled = 1927;  ///< ER_CONNECTION_KILLED
inline constexpr unsigned kServerShutdown = 1053;    ///< ER_SERVER_SHUTDOWN
inline constexpr unsigned kIdleDisconnected = 4031;  ///< the server ended an idle session
inline constexpr unsigned kServerGone = 2006;        ///< CR_SERVER_GONE_ERROR
inline constexpr unsigned kServerLost = 2013;        ///< CR_SERVER_LOST
inline constexpr unsigned kSslConnection = 2026;     ///< CR_SSL_CONNECTION_ERROR
inline constexpr unsigned kNoSuchTable = 1146;       ///< ER_NO_SUCH_TABLE
inline constexpr unsigned kUnknownColumn = 1054;     ///< ER_BAD_FIELD_ERROR
inline constexpr unsigned kNullNotAllowed = 1048;    ///< ER_BAD_NULL_ERROR
inline constexpr unsigned kNoDefault = 1364;         ///< ER_NO_DEFAULT_FOR_FIELD
}  // namespace code

/// A statement failed because the table's columns are not what it was built for: a column or
/// the table unknown, a column that must have a value.
inline bool ShowsOtherColumns(unsigned c) {
  return c == code::kUnknownColumn || c == code::kNoSuchTable || c == code::kNullNotAllowed ||
         c == code::kNoDefault;
}

/// What a client is told of a failure of the link itself: connecting, TLS, authentication, a
/// lost or refused connection. Their own texts name the host, the port, the socket or the user.
inline constexpr std::string_view kUnavailableText = "The database is not available";
/// What a client is told when the database user lacks a privilege (the server's text names the
/// user and the host it connected from).
inline constexpr std::string_view kNotPermittedText =
    "The database refused the statement: the server's user lacks a privilege";

/// The link failed: the connection could not be made, was refused, or is gone.
bool IsLinkFailure(unsigned code);
/// A statement was refused for a privilege the database user lacks.
bool IsPrivilegeFailure(unsigned code);

/// The error that reaches clients for the library's or server's `message` and `code`: the same
/// code, and for a link or privilege failure a fixed text, the full one written to the log by
/// ReportHiddenError. Any other message (a duplicate key, a value too long) is kept: it tells the
/// client about its own data and nothing about the deployment.
Error ClientFacingError(const std::string& message, unsigned code);

/// Writes the full text of a database failure that clients see only as a fixed text: one line
/// on standard error (the journal, under systemd). Never throws.
void ReportHiddenError(unsigned code, const std::string& message) noexcept;

/// The connection is gone with this error: nothing more can be sent on it, and whatever
/// transaction it had is rolled back (or, for a COMMIT in flight, unknown).
bool EndsConnection(unsigned code);
/// What a failure says of the database as a whole.
enum class FailureKind {
  kOther,  ///< of the statement, its data or one session (a duplicate key, a killed session)
  kLink,   ///< the server cannot be reached, or the link to it was lost
  /// The server answers but will not serve this program: its login is refused, the database is
  /// missing, the node cannot serve (a cluster node outside its primary component), no more
  /// connections are taken.
  kRefusal,
  /// The server refuses one statement: a privilege the user lacks, a table that is missing. Only
  /// the probe's statement on the table makes this a matter of health; a call's statement may
  /// need a privilege that the probe's does not.
  kStatementRefusal,
};
FailureKind HealthOfFailure(unsigned code);
/// The link ended while a statement was on its way or its answer was: the server may have run
/// it, and for one that commits, the change may be stored although the client heard nothing.
bool InDoubt(unsigned code);
/// What a client is told when the link ended as its change was committed and the database
/// could not be asked afterwards whether the change is there.
inline constexpr std::string_view kOutcomeUnknownText =
    "The connection to the database ended as the change was committed; whether it was stored "
    "is not known";
/// The server rolled the whole transaction back because of a conflict with another one; the
/// same work may succeed when it is tried again.
inline bool IsConflict(unsigned code) { return code == code::kDeadlock; }

/// A column value: null, integers, floating point, or bytes (text in UTF-8, dates and decimals
/// as MySQL writes them, blobs as stored).
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

/// What the server tells of one column of a result.
struct Column {
  std::string name;
  int type = 0;        ///< enum_field_types
  unsigned flags = 0;  ///< NOT_NULL_FLAG, PRI_KEY_FLAG, ...
  unsigned long length = 0;
  unsigned decimals = 0;
  unsigned charsetnr = 0;

  bool nullable() const;
  bool is_unsigned() const;
  /// BLOB family and TEXT family alike (MySQL reports both as blobs).
  bool is_blob() const;
  /// A BLOB with the binary character set, i.e. not a TEXT.
  bool is_binary_blob() const;
  /// NOT NULL without a default and not generated by the server: a new row must give it a value.
  bool required() const;
  bool in_primary_key() const;
  /// TINYINT to BIGINT.
  bool is_integer() const;
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

/// Backquotes an identifier (a backquote inside is doubled).
std::string QuoteIdentifier(std::string_view name);

/// A fault a test makes a statement fail with, in place of the server: the connection acts as
/// the server would have (a conflict rolls the transaction back on the server, a lost
/// connection is really closed) and then throws `error`.
struct InjectedFault {
  unsigned code = 0;
  std::string message;
};

/// One MySQL connection. Not shared: each module instance opens its own. When the connection
/// is lost, the next statement connects again first (with nothing of the old session kept).
class Connection {
 public:
  /// Connects; throws Error with the client library's or server's message and code.
  explicit Connection(const ConnectParams& params);
  /// Where this connection's failures are counted (null: nowhere).
  rtl::LiveStats* stats() const { return params_.stats; }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Every column of every row: SELECT * FROM `table`, no condition, no order, blobs whole.
  Table ReadTable(std::string_view table);
  /// The columns of `table` as ReadTable gives them, without reading a row.
  std::vector<Column> ReadColumns(std::string_view table);
  /// SELECT COUNT(*) of `table` (the server counts from an index, reading no BLOB). The same
  /// round trip reads the server's max_allowed_packet.
  int64_t CountRows(std::string_view table);
  /// The largest value of an integer column, or nothing when the table is empty.
  std::optional<int64_t> MaxValue(std::string_view table, std::string_view column);
  /// Runs a fixed statement (no values from outside) and returns its whole result.
  Table Select(std::string_view sql);
  /// Runs a fixed statement that returns no rows (text protocol, nothing kept prepared).
  void Run(std::string_view sql);

  /// Runs `sql` as a prepared statement with positional parameters (binary protocol); returns
  /// the number of rows it matched. `blob_params[i]` sends parameter i as binary data. The
  /// values are bound where they stand, not copied; a large blob goes in pieces, so the client
  /// library never builds a second whole copy of it. A statement the server would refuse as
  /// larger than its max_allowed_packet fails with 1153 before anything is sent, and the
  /// connection stays usable. A SELECT returns the number of its rows, which are dropped.
  uint64_t Execute(const std::string& sql, const std::vector<const Value*>& params,
                   const std::vector<bool>& blob_params = {});
  /// The same with the values written out in place.
  uint64_t Execute(const std::string& sql, std::initializer_list<Value> params,
                   const std::vector<bool>& blob_params = {}) {
    std::vector<const Value*> pointers;
    for (const Value& v : params) pointers.push_back(&v);
    return Execute(sql, pointers, blob_params);
  }

  /// Runs `sql` as a prepared statement with positional parameters and returns its rows: an
  /// integer column as int64_t (uint64_t when unsigned), a null as null, every other column as
  /// its bytes.
  Table Fetch(const std::string& sql, std::initializer_list<Value> params);

  /// Runs the prepared SELECT `sql`, whose first column is a blob, and keeps its first row where
  /// the client library read it, to be copied out in slices (ReadHeld): the value is held once,
  /// never copied whole. Returns its length; nullopt when there is no row or the value is null.
  /// The connection takes no other statement until ReleaseHeld.
  std::optional<uint64_t> HoldRow(const std::string& sql, std::initializer_list<Value> params);
  /// Replaces `out` with up to `n` bytes of the held value from `offset` on.
  void ReadHeld(uint64_t offset, size_t n, std::string& out);
  /// Lets go of the held row (and the rest of its result).
  void ReleaseHeld();

  void Begin();
  void Commit();
  void Rollback();
  /// Whether we opened a transaction that we have not ended; after a statement error it may be
  /// gone on the server: ask TransactionOpen().
  bool in_transaction() const { return in_transaction_; }
  /// After a statement error inside a transaction: whether the server still has it open (one
  /// round trip). When it has not, in_transaction() is false from then on.
  bool TransactionOpen();

  /// The server's max_allowed_packet, read once per connection.
  uint64_t max_allowed_packet();

  /// For tests: `fault` is asked before each statement (its SQL text); a fault it returns is
  /// what that statement fails with.
  void set_fault_injector(std::function<std::optional<InjectedFault>(std::string_view sql)> fault) {
    fault_ = std::move(fault);
  }

  /// Which server, database and user this connection is to, as text (the same for every
  /// connection made with the same settings; no password).
  std::string target() const;

  /// The server's id of this connection (its row in the process list); after the link ended,
  /// still the lost session's until the next statement connects again (0 when it is closed).
  unsigned long server_thread_id() const;

  /// Whether the server still answers (one round trip). When it does not, the connection is
  /// lost: the next statement connects again.
  bool Ping();
  /// Ping, but without the round trip while the connection shows no sign of its end: an idle
  /// connection that the server closed (a KILL, its idle timeout, a restart) has its end, or a
  /// last error, waiting to be read; one that is still open has nothing.
  bool Alive();
  /// Whether another instance may use this connection as it is: open, no transaction of ours
  /// open, no row held, no test fault set.
  bool Reusable() const { return mysql_ && !lost_ && !in_transaction_ && !fault_ && !held_; }

  /// The most prepared statements a connection keeps open on the server.
  static constexpr size_t kMaxStatements = 32;

 private:
  void Open();
  void Close();
  /// Connects again when the connection was lost; throws when that fails (and stays lost).
  void EnsureOpen();
  /// Counts `e`, tells the health what it says, and writes its hidden text when nobody else
  /// will.
  void Note(const Error& e) const;
  /// Throws `e`, first marking the connection lost when `e` ends it.
  [[noreturn]] void Raise(Error e);
  [[noreturn]] void Fail();
  void Query(std::string_view sql);
  st_mysql_stmt* Prepared(const std::string& sql);
  /// Closes the cached statement of `sql`, if any.
  void DropStatement(const std::string& sql);
  void InjectFault(std::string_view sql);
  /// Binds `params` to `stmt` and runs it (the parameters are sent inline).
  void RunPrepared(const std::string& sql, st_mysql_stmt* stmt, const std::vector<Value>& params);
  [[noreturn]] void StatementFailed(const std::string& sql, st_mysql_stmt* stmt);
  void CheckPacketSize(const std::string& sql, const std::vector<const Value*>& params,
                       const std::vector<bool>& long_data);

  ConnectParams params_;
  st_mysql* mysql_ = nullptr;
  bool lost_ = false;
  bool in_transaction_ = false;
  uint64_t max_allowed_packet_ = 0;  ///< 0 until read
  std::function<std::optional<InjectedFault>(std::string_view)> fault_;
  /// Statements prepared on this connection, most recently used first, and where each is by
  /// its SQL text. The change log repeats few shapes, but a table of n columns has 2^n of them
  /// and the server's max_prepared_stmt_count is shared by every session: beyond
  /// kMaxStatements the least recently used statement is closed.
  struct CachedStatement {
    std::string sql;
    st_mysql_stmt* stmt;
  };
  std::list<CachedStatement> statements_;
  /// The statement whose row HoldRow keeps; null when none.
  st_mysql_stmt* held_ = nullptr;
  std::unordered_map<std::string, std::list<CachedStatement>::iterator> statement_index_;
};

}  // namespace db
