#include "server/database_probe.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace server {
namespace {

/// The server's own text of a failure.
std::string Detail(const db::Error& e) {
  return e.detail().empty() ? std::string(e.what()) : e.detail();
}

/// A statement the server's calls make of the table, written so that it touches no row.
struct Need {
  const char* privilege;
  std::string sql;
};

std::vector<Need> Needs() {
  const std::string table = db::QuoteIdentifier(kPicturesTable);
  const std::string key = db::QuoteIdentifier(kKeyColumn);
  const std::string picture = db::QuoteIdentifier(kPictureColumn);
  return {
      {"SELECT", "SELECT " + key + ", " + picture + " FROM " + table + " LIMIT 0"},
      {"INSERT", "INSERT INTO " + table + " (" + key + ", " + picture +
                     ") SELECT 0, NULL FROM DUAL WHERE 1 = 0"},
      {"UPDATE", "UPDATE " + table + " SET " + picture + " = NULL WHERE 1 = 0"},
      {"DELETE", "DELETE FROM " + table + " WHERE 1 = 0"},
  };
}

/// Runs `sql`; the refusal it meets, or nothing. A failure of the link is thrown on.
std::optional<db::Error> Try(db::Connection& connection, const std::string& sql) {
  try {
    connection.Run(sql);
    return std::nullopt;
  } catch (const db::Error& e) {
    if (db::HealthOfFailure(e.code()) == db::FailureKind::kLink) throw;
    return e;
  }
}

/// Joins "a", "b", "c" as "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

/// What the server's calls need of the table, on `connection`.
DatabaseProbe::Answer Inspect(db::Connection& connection, const std::string& database) {
  const std::string table = kPicturesTable;
  const std::vector<Need> needs = Needs();
  connection.Begin();
  std::optional<db::Error> read = Try(connection, needs[0].sql);
  if (read && read->code() == db::code::kNoSuchTable) {
    connection.Rollback();
    return {false,
            read->code(),
            "the table " + table + " is missing from the database " + database + " (" +
                Detail(*read) + ")",
            {"the table " + table}};
  }
  if (read && read->code() == db::code::kUnknownColumn) {
    DatabaseProbe::Answer answer{false, read->code(), {}, {}};
    std::vector<std::string> columns;
    for (const char* column : {kKeyColumn, kPictureColumn}) {
      const std::string sql = "SELECT " + db::QuoteIdentifier(column) + " FROM " +
                              db::QuoteIdentifier(table) + " LIMIT 0";
      std::optional<db::Error> e = Try(connection, sql);
      if (e && e->code() == db::code::kUnknownColumn) {
        columns.push_back(column);
        answer.missing.push_back(std::string("the column ") + column);
      }
    }
    connection.Rollback();
    if (columns.empty()) {
      answer.missing.push_back("a column");
      answer.reason = "the table " + table + " lacks a column: " + Detail(*read);
    } else {
      answer.reason =
          "the table " + table + " has no column " + Listed(columns) + " (" + Detail(*read) + ")";
    }
    return answer;
  }
  std::vector<std::string> lacking;
  std::optional<db::Error> first;
  for (size_t i = 0; i < needs.size(); ++i) {
    std::optional<db::Error> e = i == 0 ? read : Try(connection, needs[i].sql);
    if (!e) continue;
    if (!db::IsPrivilegeFailure(e->code())) {
      // Not the user's privileges but the server's state (read only, a node not ready): its
      // own text says it.
      connection.Rollback();
      return {false, e->code(), Detail(*e), {}};
    }
    lacking.push_back(needs[i].privilege);
    if (!first) first = e;
  }
  connection.Rollback();
  if (!first) return {true, 0, {}, {}};
  DatabaseProbe::Answer answer{false, first->code(), {}, {}};
  for (const std::string& privilege : lacking) {
    answer.missing.push_back("the privilege " + privilege);
  }
  answer.reason = "the database user lacks " + Listed(lacking) + " on the table " + table + " (" +
                  Detail(*first) + ")";
  return answer;
}

/// One round: ping `connection`, or make it anew, and ask what the calls need of the table.
DatabaseProbe::Answer Round(std::unique_ptr<db::Connection>& connection,
                            const db::ConnectParams& params) {
  try {
    if (!connection || !connection->Ping()) {
      connection.reset();
      connection = std::make_unique<db::Connection>(params);
    }
    return Inspect(*connection, params.database);
  } catch (const db::Error& e) {
    connection.reset();
    return {false, e.code(), Detail(e), {}};
  } catch (const std::exception& e) {
    connection.reset();
    return {false, 0, e.what(), {}};
  }
}

}  // namespace

DatabaseProbe::Answer DatabaseProbe::AskOnce(const db::ConnectParams& params) {
  db::ConnectParams own = params;
  own.report_failures = false;  // the answer carries the reason
  std::unique_ptr<db::Connection> connection;
  return Round(connection, own);
}

DatabaseProbe::DatabaseProbe(db::ConnectParams params, db::Health& health,
                             std::chrono::milliseconds period)
    : params_([&] {
        params.stats = nullptr;
        // Its connection's failures reach the health once more through Ask, with the rest.
        params.health = &health;
        params.report_failures = false;
        return params;
      }()),
      health_(health),
      period_(period),
      thread_([this] { Loop(); }) {}

DatabaseProbe::~DatabaseProbe() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DatabaseProbe::Ask() {
  const uint64_t ticket = health_.Ticket();
  const Answer answer = Round(connection_, params_);
  if (answer.answers) {
    health_.Served(ticket);
  } else if (db::HealthOfFailure(answer.code) == db::FailureKind::kLink) {
    health_.Unreachable(answer.reason);
  } else {
    // Whatever else fails the statement on the table (a privilege, the table, a timeout of a
    // lock) leaves the database unable to serve.
    health_.Refused(answer.code, answer.reason);
  }
}

void DatabaseProbe::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    Ask();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
  lock.unlock();
  connection_.reset();
}

}  // namespace server
