#include "db/connection.h"

#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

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
  p.password = s.db_password;
  return p;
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

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

Connection::Connection(const ConnectParams& p) {
  InitLibrary();
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw Error("Out of memory", CR_OUT_OF_MEMORY);
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &p.connect_timeout_s);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &p.read_timeout_s);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &p.write_timeout_s);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No compression, no encryption: the stored settings.
  my_bool off = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_SSL_ENFORCE, &off);
  unsigned long flags = CLIENT_FOUND_ROWS;  // matched rows, so an unchanged UPDATE counts as found
  const char* host = p.socket.empty() ? p.host.c_str() : nullptr;
  const char* sock = p.socket.empty() ? nullptr : p.socket.c_str();
  if (!mysql_real_connect(mysql_, host, p.user.c_str(), p.password.c_str(), p.database.c_str(),
                          p.socket.empty() ? p.port : 0, sock, flags)) {
    Error e(mysql_error(mysql_), mysql_errno(mysql_));
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw e;
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  if (mysql_) mysql_close(mysql_);
}

void Connection::Fail() { throw Error(mysql_error(mysql_), mysql_errno(mysql_)); }

void Connection::Query(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
}

unsigned long Connection::server_thread_id() const { return mysql_thread_id(mysql_); }

Table Connection::ReadTable(std::string_view table) {
  return Select("SELECT * FROM " + QuoteIdentifier(table));
}

Table Connection::Select(std::string_view sql) {
  Query(sql);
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

MYSQL_STMT* Connection::Prepared(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) Fail();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    mysql_stmt_close(stmt);
    throw e;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

uint64_t Connection::Execute(const std::string& sql, const std::vector<const Value*>& params,
                             const std::vector<bool>& blob_params) {
  MYSQL_STMT* stmt = Prepared(sql);
  if (mysql_stmt_param_count(stmt) != params.size()) {
    throw Error("Statement expects " + std::to_string(mysql_stmt_param_count(stmt)) +
                    " parameters, got " + std::to_string(params.size()),
                0);
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<my_bool> nulls(params.size(), 0);
  std::vector<unsigned long> lengths(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = *params[i];
    if (IsNull(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
      nulls[i] = 1;
      b.is_null = &nulls[i];
    } else if (auto* i64 = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(i64);
    } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u64);
      b.is_unsigned = 1;
    } else if (auto* d = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else {
      const std::string& s = std::get<std::string>(v);
      bool blob = i < blob_params.size() && blob_params[i];
      b.buffer_type = blob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      lengths[i] = s.size();
      b.buffer_length = s.size();
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    throw Error(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
  }
  if (mysql_stmt_execute(stmt) != 0) {
    Error e(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    // A statement whose connection went away cannot be reused; prepare it afresh next time.
    if (e.code() == CR_SERVER_GONE_ERROR || e.code() == CR_SERVER_LOST) {
      mysql_stmt_close(stmt);
      statements_.erase(sql);
    }
    throw e;
  }
  my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  mysql_stmt_free_result(stmt);
  return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

void Connection::Begin() {
  Query("START TRANSACTION");
  in_transaction_ = true;
}

void Connection::Commit() {
  in_transaction_ = false;
  Query("COMMIT");
}

void Connection::Rollback() {
  in_transaction_ = false;
  Query("ROLLBACK");
}

}  // namespace db
