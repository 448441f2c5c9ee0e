#include "dataset/in_doubt.h"

#include <array>
#include <deque>
#include <thread>

#include "dataset/table_copy.h"
#include "logging/log.h"

namespace dataset {

namespace {

constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

/// A SELECT that finds rows by their values; the values it binds are the row's own, or held here.
struct Probe {
  std::string sql;
  std::deque<db::Value> held;
  std::vector<const db::Value*> params;
  void Bind(const db::Value& v) { params.push_back(&v); }
  void Hold(db::Value v) { params.push_back(&held.emplace_back(std::move(v))); }
};

/// Rows of `table` whose columns hold `values`: only the columns `use` names (all when empty).
Probe Matching(const std::string& table, const std::vector<db::Column>& columns,
               const std::vector<const db::Value*>& values, const std::vector<bool>& use) {
  Probe p;
  std::string where;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (!use.empty() && (i >= use.size() || !use[i])) continue;
    if (!where.empty()) where += " AND ";
    const std::string name = db::QuoteIdentifier(columns[i].name);
    const db::Value& v = *values[i];
    if (db::IsNull(v)) {
      where += name + " IS NULL";
    } else if (columns[i].is_binary_blob() && std::holds_alternative<std::string>(v)) {
      const std::string& bytes = std::get<std::string>(v);
      where += "LENGTH(" + name + ") = ? AND CRC32(" + name + ") = ?";
      p.Hold(int64_t(bytes.size()));
      p.Hold(int64_t{Crc32(bytes)});
    } else {
      where += name + " = ?";
      p.Bind(v);
    }
  }
  p.sql = "SELECT 1 FROM " + db::QuoteIdentifier(table) + " WHERE " +
          (where.empty() ? std::string("1 = 1") : where);
  return p;
}

bool Found(db::Connection& c, const Probe& p) { return c.Execute(p.sql, p.params) > 0; }

std::vector<const db::Value*> Values(const Row& row, bool original) {
  std::vector<const db::Value*> v;
  for (size_t i = 0; i < row.values.size(); ++i) {
    v.push_back(original ? &row.Original(i) : &row.values[i]);
  }
  return v;
}

Landed Look(db::Connection& c, const std::string& table, const std::vector<db::Column>& columns,
            size_t key_column, const Change& change) {
  const Row& row = *change.row;
  switch (change.kind) {
    case Change::Kind::kInsert: {
      if (key_column >= columns.size()) return Landed::kUnknown;
      if (Found(c, Matching(table, columns, Values(row, false), row.assigned))) {
        return Landed::kStored;
      }
      // Under its key there is nothing, or another row: this one was not stored.
      return Landed::kNotStored;
    }
    case Change::Kind::kModify:
      if (Found(c, Matching(table, columns, Values(row, false), {}))) return Landed::kStored;
      if (Found(c, Matching(table, columns, Values(row, true), {}))) return Landed::kNotStored;
      return Landed::kUnknown;
    case Change::Kind::kDelete:
      // The transaction held the row until it ended; gone since, it went with the transaction.
      return Found(c, Matching(table, columns, Values(row, true), {})) ? Landed::kNotStored
                                                                       : Landed::kStored;
  }
  return Landed::kUnknown;
}

/// Waits until the server has finished whatever the old session was doing: the session is gone
/// or idle. False when it still works at the end of `wait`.
bool SessionSettled(db::Connection& c, unsigned long session,
                    std::chrono::steady_clock::time_point until) {
  const db::Value id = int64_t(session);
  const std::string sql =
      "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = ? AND COMMAND <> 'Sleep'";
  for (;;) {
    if (c.Execute(sql, std::vector<const db::Value*>{&id}) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

const char* Name(Landed l) {
  switch (l) {
    case Landed::kStored:
      return "stored";
    case Landed::kNotStored:
      return "not stored";
    case Landed::kUnknown:
      break;
  }
  return "not known";
}

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Landed SettleInDoubt(db::Connection& connection, const std::string& table,
                     const std::vector<db::Column>& columns, size_t key_column,
                     const std::vector<const Change*>& changes, unsigned long session,
                     std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Landed outcome = Landed::kUnknown;
  std::string why;
  try {
    // The first statement connects again. A database that cannot be reached is not waited
    // for: the call answers at once, as every other call does while it is away. The old session
    // must be done before its work is looked for.
    for (;;) {
      try {
        if (!SessionSettled(connection, session, until)) {
          why = "the server still runs the old session";
          break;
        }
      } catch (const db::Error& e) {
        if (!db::EndsConnection(e.code()) && !db::IsLinkFailure(e.code())) throw;
        why = "the database did not answer: " + e.detail();
        break;
      }
      bool stored = false, not_stored = false, unknown = false;
      for (const Change* change : changes) {
        switch (Look(connection, table, columns, key_column, *change)) {
          case Landed::kStored:
            stored = true;
            break;
          case Landed::kNotStored:
            not_stored = true;
            break;
          case Landed::kUnknown:
            unknown = true;
            break;
        }
      }
      if (unknown || (stored && not_stored)) {
        why = "its changes cannot all be recognised";
      } else {
        outcome = stored ? Landed::kStored : Landed::kNotStored;
      }
      break;
    }
  } catch (const std::exception& e) {
    outcome = Landed::kUnknown;
    why = e.what();
  }
  try {
    static spdlog::logger& log = logging::Get("db");
    const std::string reason = why.empty() ? "" : " (" + logging::Printable(why) + ")";
    log.warn("in-doubt commit on {}: {} change(s), the link ended before the answer; {}{}", table,
             changes.size(), Name(outcome), reason);
  } catch (...) {
  }
  return outcome;
}

db::Error OutcomeUnknown(const db::Error& cause) {
  return db::Error(std::string(db::kOutcomeUnknownText), cause.code(), cause.detail());
}

}  // namespace dataset
