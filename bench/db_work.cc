#include "db_work.h"

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace bench {
namespace {

std::once_flag library_once;

/// The value of `key` in a file of KEY=value lines; values may be quoted as printf %q does.
std::string EnvValue(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = line.substr(key.size() + 1);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (v[i] != '\'' && v[i] != '"') {
        out += v[i];
      }
    }
    return out;
  }
  throw std::runtime_error("sandbox.env has no " + key);
}

}  // namespace

DbParams DbParams::FromSandbox(const std::string& dir) {
  std::ifstream f(dir + "/sandbox.env");
  if (!f) throw std::runtime_error("cannot read " + dir + "/sandbox.env");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  DbParams p;
  p.port = static_cast<unsigned>(std::stoul(EnvValue(text, "PORT")));
  p.password = EnvValue(text, "PASSWORD");
  return p;
}

DbConn::DbConn(const DbParams& p) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw std::runtime_error("mysql_init failed");
  unsigned connect_timeout = 10, io_timeout = 120;
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool off = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_SSL_ENFORCE, &off);
  if (!mysql_real_connect(mysql_, p.host.c_str(), "root", p.password.c_str(), "test_db", p.port,
                          nullptr, CLIENT_FOUND_ROWS)) {
    std::string e = mysql_error(mysql_);
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw std::runtime_error("connect: " + e);
  }
}

DbConn::~DbConn() {
  if (insert_) mysql_stmt_close(insert_);
  if (mysql_) mysql_close(mysql_);
}

void DbConn::Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + mysql_error(mysql_));
}

void DbConn::Query(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail("query");
  // Statements without a result leave nothing to free; a result is drained here.
  if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
}

long long DbConn::Scalar(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail("query");
  MYSQL_RES* r = mysql_store_result(mysql_);
  if (!r) Fail("result");
  MYSQL_ROW row = mysql_fetch_row(r);
  long long v = row && row[0] ? std::atoll(row[0]) : 0;
  mysql_free_result(r);
  return v;
}

void DbConn::ForEach(std::string_view sql, const std::function<void(std::string_view)>& row) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail("query");
  MYSQL_RES* r = mysql_use_result(mysql_);
  if (!r) Fail("result");
  while (MYSQL_ROW values = mysql_fetch_row(r)) {
    const unsigned long* lengths = mysql_fetch_lengths(r);
    row(values[0] ? std::string_view(values[0], lengths[0]) : std::string_view());
  }
  mysql_free_result(r);
}

std::string DbConn::ServerVersion() { return mysql_get_server_info(mysql_); }

size_t DbConn::ReadWholeTable() {
  static constexpr std::string_view kSql = "SELECT * FROM `pictures`";
  if (mysql_real_query(mysql_, kSql.data(), kSql.size()) != 0) Fail("select");
  MYSQL_RES* r = mysql_store_result(mysql_);
  if (!r) Fail("store result");
  size_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    const unsigned long* lengths = mysql_fetch_lengths(r);
    if (row[1]) bytes_read_ += lengths[1];
    ++rows;
  }
  mysql_free_result(r);
  return rows;
}

void DbConn::InsertCommit(int32_t key, std::string_view bytes) {
  if (mysql_real_query(mysql_, "START TRANSACTION", 17) != 0) Fail("start transaction");
  try {
    Insert(key, bytes);
  } catch (...) {
    mysql_real_query(mysql_, "ROLLBACK", 8);
    throw;
  }
  if (mysql_real_query(mysql_, "COMMIT", 6) != 0) Fail("commit");
}

void DbConn::Insert(int32_t key, std::string_view bytes) {
  static constexpr std::string_view kInsert =
      "INSERT INTO `pictures` (`Primary_key`, `Picture`) VALUES (?, ?)";
  if (!insert_) {
    insert_ = mysql_stmt_init(mysql_);
    if (!insert_ || mysql_stmt_prepare(insert_, kInsert.data(), kInsert.size()) != 0) {
      Fail("prepare");
    }
  }
  MYSQL_BIND b[2];
  std::memset(b, 0, sizeof b);
  long long k = key;
  b[0].buffer_type = MYSQL_TYPE_LONGLONG;
  b[0].buffer = &k;
  my_bool is_null = bytes.empty();
  unsigned long length = bytes.size();
  b[1].buffer_type = bytes.empty() ? MYSQL_TYPE_NULL : MYSQL_TYPE_BLOB;
  b[1].buffer = const_cast<char*>(bytes.data());
  b[1].buffer_length = bytes.size();
  b[1].length = &length;
  b[1].is_null = &is_null;
  if (mysql_stmt_bind_param(insert_, b) != 0 || mysql_stmt_execute(insert_) != 0) {
    throw std::runtime_error(std::string("insert: ") + mysql_stmt_error(insert_));
  }
  mysql_stmt_free_result(insert_);
}

void ResetTable(DbConn& c) { c.Query("DELETE FROM `pictures`"); }

void FillRows(DbConn& c, int32_t first_key, int count, size_t bytes_each) {
  const std::string payload = Payload(bytes_each);
  // One transaction per few hundred rows keeps the fill quick without a huge undo log.
  for (int done = 0; done < count;) {
    const int batch = std::min(count - done, 500);
    c.Query("START TRANSACTION");
    for (int i = 0; i < batch; ++i) c.Insert(first_key + done + i, payload);
    c.Query("COMMIT");
    done += batch;
  }
}

void FillRowsServerSide(DbConn& c, const DbParams& params, int32_t first_key, int count,
                        size_t bytes_each) {
  // REPEAT() gives NULL for a result longer than max_allowed_packet; the session's value is
  // fixed when it connects, so a raised global value needs a connection of its own.
  const long long needed = static_cast<long long>(bytes_each) + (1 << 20);
  std::unique_ptr<DbConn> own;
  DbConn* fill = &c;
  if (c.Scalar("SELECT @@SESSION.max_allowed_packet") < needed) {
    if (c.Scalar("SELECT @@GLOBAL.max_allowed_packet") < needed) {
      c.Query("SET GLOBAL max_allowed_packet = " + std::to_string(needed));
    }
    own = std::make_unique<DbConn>(params);
    fill = own.get();
  }
  // About 64 MiB per statement: each one commits on its own, and the redo log stays small.
  const int per_statement =
      static_cast<int>(std::clamp<size_t>((64u << 20) / std::max<size_t>(bytes_each, 1), 1, 5000));
  for (int done = 0; done < count;) {
    const int batch = std::min(count - done, per_statement);
    const int32_t from = first_key + done, to = from + batch - 1;
    fill->Query(
        "INSERT INTO `pictures` (`Primary_key`, `Picture`) SELECT `seq`, REPEAT(CHAR(`seq` "
        "% 256), " +
        std::to_string(bytes_each) + ") FROM `seq_" + std::to_string(from) + "_to_" +
        std::to_string(to) + "`");
    done += batch;
  }
  const long long last = fill->Scalar(
      "SELECT LENGTH(`Picture`) FROM `pictures` WHERE "
      "`Primary_key` = " +
      std::to_string(first_key + count - 1));
  if (last != static_cast<long long>(bytes_each)) {
    throw std::runtime_error("the server-side fill stored " + std::to_string(last) +
                             " bytes where " + std::to_string(bytes_each) + " were meant");
  }
}

void TruncateTable(DbConn& c) {
  c.Query("SET SESSION lock_wait_timeout = 30");
  try {
    c.Query("TRUNCATE TABLE `pictures`");
  } catch (const std::exception&) {
    ResetTable(c);
  }
  c.Query("SET SESSION lock_wait_timeout = DEFAULT");
}

long long RowCount(DbConn& c) { return c.Scalar("SELECT COUNT(*) FROM `pictures`"); }

std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

}  // namespace bench
