#include "db/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "logging/log.h"

namespace db {
namespace {

std::once_flag library_once;

void InitLibrary() {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Value ParseValue(const char* data, unsigned long len, const MYSQL_FIELD& f) {
  if (!data) return std::monostate{};
  std::string_view s(data, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      if (f.flags & UNSIGNED_FLAG) {
        uint64_t u = 0;
        std::from_chars(s.data(), s.data() + s.size(), u);
        return u;
      }
      int64_t i = 0;
      std::from_chars(s.data(), s.data() + s.size(), i);
      return i;
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return std::strtod(std::string(s).c_str(), nullptr);
    default:
      return std::string(s);
  }
}

}  // namespace

ConnectParams FromSettings(const settings::Settings& s) {
  ConnectParams p;
  p.host = s.db_host;
  p.port = s.db_port.value_or(0);
  p.socket = s.db_socket;
  p.user = s.db_user;
  p.password = s.db_password;
  p.tls = s.db_tls;
  p.tls_ca = s.db_tls_ca;
  p.read_timeout_s = s.db_read_timeout_seconds;
  p.write_timeout_s = s.db_write_timeout_seconds;
  return p;
}

std::string Describe(const ConnectParams& p) {
  std::string where = p.socket.empty() ? p.host + ":" + std::to_string(p.port == 0 ? 3306 : p.port)
                                       : "socket " + p.socket;
  return where + " as " + p.user;
}

bool IsLinkFailure(unsigned c) {
  switch (c) {
    case 1040:  // ER_CON_COUNT_ERROR
    case 1043:  // ER_HANDSHAKE_ERROR
    case 1044:  // ER_DBACCESS_DENIED_ERROR
    case 1045:  // ER_ACCESS_DENIED_ERROR
    case 1049:  // ER_BAD_DB_ERROR
    case 1129:  // ER_HOST_IS_BLOCKED
    case 1130:  // ER_HOST_NOT_PRIVILEGED
    case 1251:  // ER_NOT_SUPPORTED_AUTH_MODE
    case 1698:  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
    case 1820:  // ER_MUST_CHANGE_PASSWORD
    case 1862:  // ER_MUST_CHANGE_PASSWORD_LOGIN
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_WRONG_HOST_INFO:
    case CR_TCP_CONNECTION:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_CONN_UNKNOWN_PROTOCOL:
    case CR_SECURE_AUTH:
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
    case CR_AUTH_PLUGIN_ERR:
    case CR_PLUGIN_NOT_ALLOWED:
    case CR_ERR_LOAD_PLUGIN:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return true;
    default:
      return EndsConnection(c);
  }
}

bool IsPrivilegeFailure(unsigned c) {
  return c == 1142      // ER_TABLEACCESS_DENIED_ERROR
         || c == 1143   // ER_COLUMNACCESS_DENIED_ERROR
         || c == 1227   // ER_SPECIFIC_ACCESS_DENIED_ERROR
         || c == 1370;  // ER_PROCACCESS_DENIED_ERROR
}

namespace {

/// A failure whose own text stays on the server (clients see a fixed one).
bool IsHidden(unsigned c) { return IsLinkFailure(c) || IsPrivilegeFailure(c); }

}  // namespace

void ReportHiddenError(unsigned code, const std::string& message) noexcept {
  // Every failing call may come here while the database is away: throttled, and a change of the
  // database's health has its own line.
  static spdlog::logger& log = logging::Get("db");
  static logging::Throttle throttle;
  try {
    logging::Throttled(
        log, spdlog::level::warn, throttle,
        "database error " + std::to_string(code) + ": " + logging::Printable(message));
  } catch (...) {
  }
}

namespace {

/// ClientFacingError without the log line, for the connection's own failures: Note decides
/// whether the line is written.
Error FacingError(const std::string& message, unsigned code) {
  if (IsLinkFailure(code)) return Error(std::string(kUnavailableText), code, message);
  if (IsPrivilegeFailure(code)) return Error(std::string(kNotPermittedText), code, message);
  return Error(message, code);
}

}  // namespace

Error ClientFacingError(const std::string& message, unsigned code) {
  if (IsHidden(code)) ReportHiddenError(code, message);
  return FacingError(message, code);
}

bool Column::nullable() const { return !(flags & NOT_NULL_FLAG); }
bool Column::is_unsigned() const { return flags & UNSIGNED_FLAG; }
bool Column::is_blob() const {
  return type == MYSQL_TYPE_TINY_BLOB || type == MYSQL_TYPE_MEDIUM_BLOB ||
         type == MYSQL_TYPE_LONG_BLOB || type == MYSQL_TYPE_BLOB;
}
bool Column::is_binary_blob() const { return is_blob() && charsetnr == 63; }
bool Column::required() const {
  return (flags & NOT_NULL_FLAG) && (flags & NO_DEFAULT_VALUE_FLAG) &&
         !(flags & AUTO_INCREMENT_FLAG);
}
bool Column::in_primary_key() const { return flags & PRI_KEY_FLAG; }
bool Column::is_integer() const {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_LONGLONG;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

namespace {

/// ER_UNKNOWN_COM_ERROR, which a Galera node outside the primary component answers every
/// statement with: "WSREP has not yet prepared node for application use". The session would
/// stay open on the node with its transaction, and a later statement could commit that once the
/// node is back; so such a connection counts as lost: it is closed, which rolls the transaction
/// back, and made anew on the next call.
constexpr unsigned kNodeNotReady = 1047;

}  // namespace

bool EndsConnection(unsigned c) {
  return c == code::kServerGone || c == code::kServerLost || c == CR_SERVER_LOST_EXTENDED ||
         c == code::kConnectionKilled || c == code::kServerShutdown ||
         c == code::kIdleDisconnected || c == kNodeNotReady;
}

FailureKind HealthOfFailure(unsigned c) {
  // One session ended by the server (a KILL, its idle timeout): the server itself is there.
  if (c == code::kConnectionKilled || c == code::kIdleDisconnected) return FailureKind::kOther;
  if (c == code::kServerShutdown) return FailureKind::kLink;
  // The client library's own errors: no server was reached, or the link broke.
  if (c >= 2000 && c < 3000) return IsLinkFailure(c) ? FailureKind::kLink : FailureKind::kOther;
  // The server's: it answered, and refused.
  if (IsLinkFailure(c)) return FailureKind::kRefusal;
  if (IsPrivilegeFailure(c) || c == code::kNoSuchTable) return FailureKind::kStatementRefusal;
  return FailureKind::kOther;
}

bool InDoubt(unsigned c) {
  return c == code::kServerGone || c == code::kServerLost || c == CR_SERVER_LOST_EXTENDED;
}

namespace {

/// The authentication plugins a connection may answer: challenge-response or public-key ones.
/// Never mysql_clear_password or dialog, which send the password as it is.
constexpr const char* kSafeAuthPlugins =
    "mysql_native_password,caching_sha2_password,client_ed25519";

constexpr const char* kTlsMissing =
    "TLS is required ([database] tls = required), but the MySQL server does not support it";

/// Sets TLS on the link as `p` asks. Without TLS the client library would still take it when
/// asked for nothing; off says so explicitly.
void SetTls(MYSQL* mysql, const ConnectParams& p) {
  my_bool on = 1, off = 0;
  switch (p.tls) {
    case settings::DatabaseTls::kOff:
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &off);
      break;
    case settings::DatabaseTls::kPreferred:
      // TLS when the server offers it; nothing checks who the server is.
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case settings::DatabaseTls::kRequired:
      // A server without TLS, with a certificate no trusted CA signed, or for another name is
      // refused.
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      if (!p.tls_ca.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, p.tls_ca.c_str());
      break;
  }
}

/// Blobs from this size on go to the server in pieces of this size.
constexpr size_t kLongDataPiece = size_t{1} << 20;

/// What a prepared statement's parameters point into while it runs: one entry for each.
struct Bindings {
  std::vector<MYSQL_BIND> binds;
  std::vector<my_bool> nulls;
  std::vector<unsigned long> lengths;
};

/// Binds `params` to `stmt`. A text is sent as a blob where `blob` says so; a parameter marked
/// in `long_data` is bound without bytes, which follow by `mysql_stmt_send_long_data`. The
/// values must outlive the statement's execution; so must `b`.
void BindParams(MYSQL_STMT* stmt, const std::vector<const Value*>& params,
                const std::vector<bool>& blob, const std::vector<bool>& long_data, Bindings& b) {
  if (mysql_stmt_param_count(stmt) != params.size()) {
    throw Error("Statement expects " + std::to_string(mysql_stmt_param_count(stmt)) +
                    " parameters, got " + std::to_string(params.size()),
                0);
  }
  b.binds.assign(params.size(), MYSQL_BIND{});
  b.nulls.assign(params.size(), 1);
  b.lengths.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = b.binds[i];
    const Value& v = *params[i];
    if (IsNull(v)) {
      bind.buffer_type = MYSQL_TYPE_NULL;
      bind.is_null = &b.nulls[i];
    } else if (auto* i64 = std::get_if<int64_t>(&v)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<int64_t*>(i64);
    } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<uint64_t*>(u64);
      bind.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&v)) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = const_cast<double*>(d);
    } else if (i < long_data.size() && long_data[i]) {
      bind.buffer_type = MYSQL_TYPE_LONG_BLOB;  // the bytes follow as long data
    } else {
      const std::string& text = std::get<std::string>(v);
      bind.buffer_type = i < blob.size() && blob[i] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text.data());
      b.lengths[i] = text.size();
      bind.buffer_length = text.size();
      bind.length = &b.lengths[i];
    }
  }
  if (!b.binds.empty() && mysql_stmt_bind_param(stmt, b.binds.data()) != 0) {
    throw ClientFacingError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
  }
}

}  // namespace

Connection::Connection(const ConnectParams& p) : params_(p) {
  InitLibrary();
  Open();
}

void Connection::Open() {
  const ConnectParams& p = params_;
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw Error("Out of memory", CR_OUT_OF_MEMORY);
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &p.connect_timeout_s);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &p.read_timeout_s);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &p.write_timeout_s);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Only plugins that never send the password in the clear: a server (or one posing as it)
  // that asks for another is refused before the password leaves.
  mysql_optionsv(mysql_, MARIADB_OPT_RESTRICTED_AUTH, kSafeAuthPlugins);
  SetTls(mysql_, p);
  unsigned long flags = CLIENT_FOUND_ROWS;  // matched rows, so an unchanged UPDATE counts as found
  const char* host = p.socket.empty() ? p.host.c_str() : nullptr;
  const char* sock = p.socket.empty() ? nullptr : p.socket.c_str();
  if (!mysql_real_connect(mysql_, host, p.user.c_str(), p.password.c_str(), p.database.c_str(),
                          p.socket.empty() ? p.port : 0, sock, flags)) {
    Error e = FacingError(mysql_error(mysql_), mysql_errno(mysql_));
    mysql_close(mysql_);
    mysql_ = nullptr;
    Note(e);
    throw e;
  }
  if (p.tls == settings::DatabaseTls::kRequired && !mysql_get_ssl_cipher(mysql_)) {
    // The client library refuses a server without TLS itself; this holds should it not.
    Close();
    Error e = FacingError(kTlsMissing, code::kSslConnection);
    Note(e);
    throw e;
  }
  // A connect alone tells the health nothing: a node that cannot serve takes it too.

  // A single statement is sent on its own and must commit by itself.
  if (!(mysql_->server_status & SERVER_STATUS_AUTOCOMMIT) && mysql_autocommit(mysql_, 1) != 0) {
    Error e = ClientFacingError(mysql_error(mysql_), mysql_errno(mysql_));
    Close();
    throw e;
  }
  lost_ = false;
  in_transaction_ = false;
}

void Connection::Close() {
  held_ = nullptr;  // closed with the others
  for (const CachedStatement& s : statements_) mysql_stmt_close(s.stmt);
  statements_.clear();
  statement_index_.clear();
  if (mysql_) mysql_close(mysql_);
  mysql_ = nullptr;
}

Connection::~Connection() { Close(); }

void Connection::EnsureOpen() {
  ReleaseHeld();
  if (!lost_) return;
  Close();
  lost_ = true;  // until Open succeeds
  Open();
}

void Connection::Note(const Error& e) const {
  if (params_.stats) params_.stats->DatabaseFailed();
  const std::string& why = e.detail().empty() ? std::string(e.what()) : e.detail();
  const std::string text = why.empty() ? std::string("the connect failed") : why;
  bool told = false;
  if (Health* health = params_.health) {
    switch (HealthOfFailure(e.code())) {
      case FailureKind::kLink:
        health->Unreachable(text);
        told = true;
        break;
      case FailureKind::kRefusal:
        health->Refused(e.code(), text);
        told = true;
        break;
      case FailureKind::kStatementRefusal:
      case FailureKind::kOther:
        break;
    }
  }
  // What the health took has its line there, once for the change.
  if (!told && params_.report_failures && IsHidden(e.code())) ReportHiddenError(e.code(), text);
}

void Connection::Raise(Error e) {
  Note(e);
  if (EndsConnection(e.code())) {
    lost_ = true;
    in_transaction_ = false;
  }
  throw e;
}

void Connection::Fail() { Raise(FacingError(mysql_error(mysql_), mysql_errno(mysql_))); }

void Connection::InjectFault(std::string_view sql) {
  if (!fault_) return;
  std::optional<InjectedFault> f = fault_(sql);
  if (!f) return;
  if (IsConflict(f->code)) {
    // The server has rolled the transaction back.
    mysql_real_query(mysql_, "ROLLBACK", 8);
    in_transaction_ = false;
  } else if (EndsConnection(f->code)) {
    Close();
  }
  Raise(FacingError(f->message, f->code));
}

void Connection::Query(std::string_view sql) {
  EnsureOpen();
  InjectFault(sql);
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
}

std::string Connection::target() const {
  return Describe(params_) + ", database " + params_.database;
}

unsigned long Connection::server_thread_id() const { return mysql_ ? mysql_thread_id(mysql_) : 0; }

bool Connection::Ping() {
  if (lost_ || !mysql_) return false;
  if (mysql_ping(mysql_) == 0) return true;
  lost_ = true;
  in_transaction_ = false;
  return false;
}

bool Connection::Alive() {
  if (lost_ || !mysql_) return false;
  pollfd waiting{static_cast<int>(mysql_get_socket(mysql_)), POLLIN | POLLRDHUP, 0};
  if (waiting.fd >= 0 && ::poll(&waiting, 1, 0) == 0) return true;
  return Ping();  // something came: the end, or what the server had to say (TLS included)
}

Table Connection::ReadTable(std::string_view table) {
  return Select("SELECT * FROM " + QuoteIdentifier(table));
}

std::vector<Column> Connection::ReadColumns(std::string_view table) {
  return Select("SELECT * FROM " + QuoteIdentifier(table) + " LIMIT 0").columns;
}

namespace {

int64_t IntegerAt(const Table& t, size_t column) {
  const Value& v = t.rows.at(0).at(column);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  int64_t n = 0;
  if (const auto* s = std::get_if<std::string>(&v))
    std::from_chars(s->data(), s->data() + s->size(), n);
  return n;
}

}  // namespace

int64_t Connection::CountRows(std::string_view table) {
  Table t = Select("SELECT COUNT(*), @@max_allowed_packet FROM " + QuoteIdentifier(table));
  max_allowed_packet_ = static_cast<uint64_t>(IntegerAt(t, 1));
  return IntegerAt(t, 0);
}

std::optional<int64_t> Connection::MaxValue(std::string_view table, std::string_view column) {
  Table t = Select("SELECT MAX(" + QuoteIdentifier(column) + ") FROM " + QuoteIdentifier(table));
  if (IsNull(t.rows.at(0).at(0))) return std::nullopt;
  return IntegerAt(t, 0);
}

uint64_t Connection::max_allowed_packet() {
  if (max_allowed_packet_ == 0) {
    max_allowed_packet_ =
        static_cast<uint64_t>(IntegerAt(Select("SELECT @@max_allowed_packet"), 0));
  }
  return max_allowed_packet_;
}

bool Connection::TransactionOpen() {
  if (!in_transaction_ || lost_) return in_transaction_ = false;
  // An OK packet carries the server's status; an error packet does not, so ask with a statement
  // that does nothing.
  if (mysql_real_query(mysql_, "DO 0", 4) != 0) {
    Error e = ClientFacingError(mysql_error(mysql_), mysql_errno(mysql_));
    if (EndsConnection(e.code())) lost_ = true;
    return in_transaction_ = false;
  }
  in_transaction_ = (mysql_->server_status & SERVER_STATUS_IN_TRANS) != 0;
  return in_transaction_;
}

Table Connection::Select(std::string_view sql) {
  Query(sql);  // connects again first when the connection was lost
  // Rows are taken as they arrive rather than stored whole first, so a large table is held once
  // (as values), not twice.
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_use_result(mysql_),
                                                          mysql_free_result);
  MYSQL_RES* res = result.get();
  if (!res) Fail();
  Table t;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  t.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    t.columns.push_back(Column{std::string(f.name, f.name_length), static_cast<int>(f.type),
                               f.flags, f.length, f.decimals, f.charsetnr});
  }
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) values.push_back(ParseValue(row[i], lengths[i], fields[i]));
    t.rows.push_back(std::move(values));
  }
  if (mysql_errno(mysql_) != 0) Fail();  // the connection broke off between rows
  return t;
}

void Connection::Run(std::string_view sql) {
  Query(sql);
  if (mysql_field_count(mysql_) != 0) {
    // A statement with rows after all: they are read and dropped, so the link stays in step.
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(mysql_),
                                                            mysql_free_result);
    if (!result) Fail();
  }
}

MYSQL_STMT* Connection::Prepared(const std::string& sql) {
  if (auto it = statement_index_.find(sql); it != statement_index_.end()) {
    statements_.splice(statements_.begin(), statements_, it->second);
    return it->second->stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) Fail();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e = FacingError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    mysql_stmt_close(stmt);
    Raise(std::move(e));
  }
  statements_.push_front(CachedStatement{sql, stmt});
  statement_index_.emplace(sql, statements_.begin());
  if (statements_.size() > kMaxStatements) DropStatement(statements_.back().sql);
  return stmt;
}

void Connection::DropStatement(const std::string& sql) {
  auto it = statement_index_.find(sql);
  if (it == statement_index_.end()) return;
  mysql_stmt_close(it->second->stmt);
  auto entry = it->second;
  statement_index_.erase(it);
  statements_.erase(entry);
}

void Connection::CheckPacketSize(const std::string& sql, const std::vector<const Value*>& params,
                                 const std::vector<bool>& long_data) {
  // What the execute packet carries: the values sent inline, with a little room for their
  // length prefixes and the statement's header; each blob sent in pieces is checked on its own.
  uint64_t inline_bytes = 64 + sql.size();
  uint64_t largest_piece = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto* s = std::get_if<std::string>(params[i]);
    const uint64_t size = s ? s->size() : 8;
    if (long_data[i]) {
      largest_piece = std::max(largest_piece, size);
    } else {
      inline_bytes += size + 9;
    }
  }
  const uint64_t needed = std::max(inline_bytes, largest_piece);
  // Below the smallest max_allowed_packet a server can have there is nothing to ask.
  if (needed <= 1024) return;
  const uint64_t limit = max_allowed_packet();
  if (needed > limit) {
    throw Error("Got a packet bigger than 'max_allowed_packet' bytes: the row needs " +
                    std::to_string(needed) + " bytes, the server takes at most " +
                    std::to_string(limit),
                code::kPacketTooLarge);
  }
}

uint64_t Connection::Execute(const std::string& sql, const std::vector<const Value*>& params,
                             const std::vector<bool>& blob_params) {
  EnsureOpen();
  std::vector<bool> long_data(params.size(), false);
  for (size_t i = 0; i < params.size(); ++i) {
    const auto* s = std::get_if<std::string>(params[i]);
    long_data[i] = s && i < blob_params.size() && blob_params[i] && s->size() >= kLongDataPiece;
  }
  CheckPacketSize(sql, params, long_data);
  MYSQL_STMT* stmt = Prepared(sql);
  Bindings bindings;
  BindParams(stmt, params, blob_params, long_data, bindings);
  auto statement_error = [&] {
    Error e = FacingError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    // A statement whose connection went away cannot be reused; the reconnect prepares it anew.
    if (EndsConnection(e.code())) {
      DropStatement(sql);
    } else {
      mysql_stmt_reset(stmt);  // drops long data already sent
    }
    Raise(std::move(e));
  };
  InjectFault(sql);
  for (size_t i = 0; i < params.size(); ++i) {
    if (!long_data[i]) continue;
    const std::string& s = std::get<std::string>(*params[i]);
    for (size_t at = 0; at < s.size(); at += kLongDataPiece) {
      const size_t n = std::min(kLongDataPiece, s.size() - at);
      if (mysql_stmt_send_long_data(stmt, static_cast<unsigned>(i), s.data() + at, n) != 0) {
        statement_error();
      }
    }
  }
  if (mysql_stmt_execute(stmt) != 0) statement_error();
  if (mysql_stmt_field_count(stmt) > 0) {
    // A SELECT: its rows are counted, not read into values.
    if (mysql_stmt_store_result(stmt) != 0) statement_error();
    const my_ulonglong rows = mysql_stmt_num_rows(stmt);
    mysql_stmt_free_result(stmt);
    return rows;
  }
  my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  mysql_stmt_free_result(stmt);
  return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

void Connection::StatementFailed(const std::string& sql, MYSQL_STMT* stmt) {
  Error e = FacingError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
  if (held_ == stmt) held_ = nullptr;
  if (EndsConnection(e.code())) {
    DropStatement(sql);  // the reconnect prepares it anew
  } else {
    mysql_stmt_free_result(stmt);
    mysql_stmt_reset(stmt);
  }
  Raise(std::move(e));
}

void Connection::RunPrepared(const std::string& sql, MYSQL_STMT* stmt,
                             const std::vector<Value>& params) {
  std::vector<const Value*> values;
  values.reserve(params.size());
  for (const Value& v : params) values.push_back(&v);
  Bindings bindings;
  BindParams(stmt, values, {}, {}, bindings);
  InjectFault(sql);
  if (mysql_stmt_execute(stmt) != 0) StatementFailed(sql, stmt);
}

namespace {

bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

}  // namespace

Table Connection::Fetch(const std::string& sql, std::initializer_list<Value> params) {
  EnsureOpen();
  MYSQL_STMT* stmt = Prepared(sql);
  RunPrepared(sql, stmt, std::vector<Value>(params));
  Table t;
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta(mysql_stmt_result_metadata(stmt),
                                                        mysql_free_result);
  if (!meta) {
    mysql_stmt_free_result(stmt);
    return t;  // not a SELECT
  }
  const unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    t.columns.push_back(Column{std::string(f.name, f.name_length), static_cast<int>(f.type),
                               f.flags, f.length, f.decimals, f.charsetnr});
  }
  // Integers into numbers; everything else is asked for its length first and then copied.
  std::vector<MYSQL_BIND> binds(n);
  std::vector<int64_t> numbers(n, 0);
  std::vector<unsigned long> lengths(n, 0);
  std::vector<my_bool> nulls(n, 0);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &nulls[i];
    b.length = &lengths[i];
    if (IsIntegerType(fields[i].type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &numbers[i];
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    } else {
      b.buffer_type = MYSQL_TYPE_BLOB;
    }
  }
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) StatementFailed(sql, stmt);
  for (;;) {
    const int r = mysql_stmt_fetch(stmt);
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) StatementFailed(sql, stmt);
    std::vector<Value> row;
    row.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        row.emplace_back(std::monostate{});
      } else if (IsIntegerType(fields[i].type)) {
        if (binds[i].is_unsigned) {
          row.emplace_back(static_cast<uint64_t>(numbers[i]));
        } else {
          row.emplace_back(numbers[i]);
        }
      } else {
        std::string bytes(lengths[i], '\0');
        if (!bytes.empty()) {
          MYSQL_BIND column;
          std::memset(&column, 0, sizeof column);
          column.buffer_type = MYSQL_TYPE_BLOB;
          column.buffer = bytes.data();
          column.buffer_length = bytes.size();
          if (mysql_stmt_fetch_column(stmt, &column, i, 0) != 0) StatementFailed(sql, stmt);
        }
        row.emplace_back(std::move(bytes));
      }
    }
    t.rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt);
  return t;
}

std::optional<uint64_t> Connection::HoldRow(const std::string& sql,
                                            std::initializer_list<Value> params) {
  EnsureOpen();
  MYSQL_STMT* stmt = Prepared(sql);
  RunPrepared(sql, stmt, std::vector<Value>(params));
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  unsigned long length = 0;
  my_bool null = 0;
  b.buffer_type = MYSQL_TYPE_BLOB;
  b.length = &length;
  b.is_null = &null;
  if (mysql_stmt_bind_result(stmt, &b) != 0) StatementFailed(sql, stmt);
  // Unbuffered: the row stays in the library's network buffer, read once from the server.
  const int r = mysql_stmt_fetch(stmt);
  if (r == 1) StatementFailed(sql, stmt);
  if (r == MYSQL_NO_DATA || null) {
    mysql_stmt_free_result(stmt);
    return std::nullopt;
  }
  held_ = stmt;
  return length;
}

void Connection::ReadHeld(uint64_t offset, size_t n, std::string& out) {
  if (!held_) throw Error("No row is held", 0);
  out.resize(n);
  if (n == 0) return;
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  unsigned long length = 0;
  b.buffer_type = MYSQL_TYPE_BLOB;
  b.buffer = out.data();
  b.buffer_length = n;
  b.length = &length;
  if (mysql_stmt_fetch_column(held_, &b, 0, static_cast<unsigned long>(offset)) != 0) {
    throw ClientFacingError(mysql_stmt_error(held_), mysql_stmt_errno(held_));
  }
  // `length` is the whole value's.
  out.resize(length > offset ? std::min<uint64_t>(n, length - offset) : 0);
}

void Connection::ReleaseHeld() {
  if (!held_) return;
  MYSQL_STMT* stmt = held_;
  held_ = nullptr;
  mysql_stmt_free_result(stmt);  // reads whatever of the result is left
}

void Connection::Begin() {
  Query("START TRANSACTION");
  in_transaction_ = true;
}

void Connection::Commit() {
  in_transaction_ = false;
  // A connection made anew would commit nothing, and say so with success.
  if (lost_) {
    throw ClientFacingError("Lost connection to server during the transaction", code::kServerLost);
  }
  Query("COMMIT");
}

void Connection::Rollback() {
  in_transaction_ = false;
  Query("ROLLBACK");
}

}  // namespace db
