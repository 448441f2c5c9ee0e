// The Limits table of doc/limits.md states the limits the code has: each row's figures are read
// out of the manual and compared with the option defaults and constants the code uses, so a wrong
// figure in the manual, or one the generator writes on its own, fails here.

#include "server/limits_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dataset/packet_reader.h"
#include "dataset/table_copy.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/failure_report.h"
#include "datasnap/http/http_connection.h"
#include "datasnap/http/http_policy.h"
#include "datasnap/http/http_service.h"
#include "datasnap/http/rest_json.h"
#include "datasnap/http/tunnel_policy.h"
#include "datasnap/http/tunnel_session.h"
#include "datasnap/instance_limit.h"
#include "datasnap/tcp/dbx_connection.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/protocol.h"
#include "datasnap/tcp/reply_budget.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "datasnap/tcp/variant_stream.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "picture_store/accumulators.h"
#include "picture_store/uploads.h"
#include "server/runtime.h"
#include "server/server_container.h"

namespace {

/// The manual's table: from its header row to the first line that is not a row.
std::vector<std::string> ManualRows() {
  // VORNHOLD_SOURCE_DIR is a macro naming the source tree, so the manual is found from whatever
  // directory the test runs in. If the file can't be opened, the first getline fails and the
  // result is an empty vector, not an exception; the ASSERT_GT on the row count in the first test
  // catches that.
  std::ifstream in(std::string(VORNHOLD_SOURCE_DIR) + "/doc/limits.md");
  std::string line;
  std::vector<std::string> rows;
  bool inside = false;
  while (std::getline(in, line)) {
    // The header must match to the letter. With a reworded header no row is collected at all, and
    // other tables in the manual are passed over because their headers differ. The flag is set
    // before the push below, so the header itself becomes row 0.
    if (line == "| what | limit | beyond it |") inside = true;
    if (!inside) continue;
    // The first blank or non-table line after the header ends the table, so later tables are never
    // read. The empty test comes first because line[0] of an empty line is no character of the
    // row.
    if (line.empty() || line[0] != '|') break;
    rows.push_back(line);
  }
  return rows;
}

// A figure, written the same way whichever unit the table chose: "65536 bytes" for 64 KiB,
// "1000 ms" for 1 s, "4x" for "4 ×", "1/2" for "half".
std::string Count(uint64_t n) { return std::to_string(n); }
std::string Bytes(uint64_t n) { return std::to_string(n) + " bytes"; }
template <class Rep, class Period>
std::string Time(std::chrono::duration<Rep, Period> d) {
  // Times become whole milliseconds, so 2 s and 2000 ms give the same text. The cast truncates: a
  // constant finer than a millisecond would lose its fraction here.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}
// For settings held as a plain number of seconds instead of a chrono duration; it goes through
// Time so both kinds compare alike.
std::string Seconds(uint64_t s) { return Time(std::chrono::seconds(s)); }
std::string Factor(uint64_t n) { return std::to_string(n) + "x"; }
// A fraction is kept as its divisor, so a constant used to divide is compared with "1/n" or "half"
// in the manual: Share(2) is "1/2".
std::string Share(uint64_t divisor) { return "1/" + std::to_string(divisor); }
// The manual writes an HTTP status as a bare number, such as 431, so it is compared as a count.
std::string Status(const datasnap::http::http_policy::Answer& a) { return Count(a.status); }

/// The figures of a row's limit and beyond-it cells, in order. Text in backticks (setting names,
/// header values) holds none, and "0:" says what a zero setting means: it is not a figure.
std::vector<std::string> FiguresOf(const std::string& row) {
  // The search starts at 1 to skip the row's opening bar. In "| x | 1 s | 431 |" it finds the bar
  // at index 4 and the text starts at 5, so digits in the row's name are never taken for figures,
  // while the limit and beyond-it cells are read as one run.
  std::string text = row.substr(row.find('|', 1) + 1);  // past the "what" cell
  // Each quoted span shrinks to a single backtick rather than to nothing, so the text on its two
  // sides stays apart and digits there can't join into one number.
  text = std::regex_replace(text, std::regex("`[^`]*`"), "`");
  // Group 1 is the number, group 2 a divisor after a slash, group 3 the unit. A comma belongs to a
  // number only before exactly grouped threes, so "10,000" is one figure but "431, 5" is two. The
  // lookahead refuses a unit that runs on into a word: in "5 seconds" the "s" is not taken and the
  // figure is a plain 5. The multiplication sign is several bytes in UTF-8, which works as an
  // alternative but would not inside a character class. Being static, the pattern is compiled
  // once.
  static const std::regex figure(
      R"((\d{1,3}(?:,\d{3})+|\d+)(?:/(\d+))?(?:\s*(bytes|KiB|MiB|GiB|ms|s|minutes|hours|×|:)(?![A-Za-z]))?|\bhalf\b)");
  std::vector<std::string> figures;
  for (std::sregex_iterator it(text.begin(), text.end(), figure), end; it != end; ++it) {
    const std::smatch& m = *it;
    // "half" is the one figure without digits: group 1 is unmatched for it, so it has to be
    // handled before stoull, which throws on an empty string.
    if (m.str(0) == "half") {
      figures.push_back(Share(2));
      continue;
    }
    std::string digits = m.str(1);
    // stoull stops at the first character that is no digit, so "10,000" would read as 10 if the
    // commas stayed.
    std::erase(digits, ',');
    const uint64_t n = std::stoull(digits);
    const std::string unit = m.str(3);
    if (m[2].matched) {
      // "1/2" goes through Share and so equals what "half" gives. A fraction with another
      // numerator, such as "3/4", is kept as the manual writes it.
      figures.push_back(n == 1 ? Share(std::stoull(m.str(2))) : m.str(0));
    } else if (unit == ":" && n == 0) {
      // Only a zero before a colon is dropped. A non-zero number before a colon, such as "5:",
      // falls through to the last branch and counts as a figure.
      continue;
    } else if (unit == "bytes") {
      figures.push_back(Bytes(n));
    } else if (unit == "KiB") {
      // Binary units: 64 KiB is 64 << 10, or "65536 bytes", the same text Bytes gives for a
      // constant of 65536.
      figures.push_back(Bytes(n << 10));
    } else if (unit == "MiB") {
      figures.push_back(Bytes(n << 20));
    } else if (unit == "GiB") {
      figures.push_back(Bytes(n << 30));
    } else if (unit == "ms") {
      figures.push_back(Time(std::chrono::milliseconds(n)));
    } else if (unit == "s") {
      figures.push_back(Time(std::chrono::seconds(n)));
    } else if (unit == "minutes") {
      // 20 minutes becomes "1200000 ms", so the manual may use any of its time units for one
      // constant.
      figures.push_back(Time(std::chrono::minutes(n)));
    } else if (unit == "hours") {
      figures.push_back(Time(std::chrono::hours(n)));
    } else if (unit == "×") {
      figures.push_back(Factor(n));
    } else {
      // Numbers with no unit end up here, and so do numbers followed by a word the pattern doesn't
      // know, such as "500 connections". A new unit in the manual needs its own branch and a place
      // in the pattern, or it is read as a bare count.
      figures.push_back(Count(n));
    }
  }
  return figures;
}

/// The "what" cell of a row.
std::string WhatOf(const std::string& row) {
  // Starting at 2 skips the opening "| ". For "| MySQL | ..." the next " |" is at index 7, and
  // substr(2, 5) yields "MySQL". The text is the key into the expected map, so it has to match to
  // the letter.
  const size_t end = row.find(" |", 2);
  return row.substr(2, end - 2);
}

// Joins the manual's rows with a map built from the code's own values, in both directions: each
// manual row must have an entry with equal figures, and each entry must appear in the manual
// exactly once. A limit added to the table therefore needs an entry here, and a changed default
// needs a changed manual.
TEST(LimitsTable, EachFigureOfTheManualIsTheCodes) {
  namespace tcp = datasnap::tcp;
  namespace http_policy = datasnap::http::http_policy;
  using dataset::TableCopy;
  // Default-constructed options carry the limits that hold when nothing is set. Reading them here,
  // instead of writing numbers into the map, is what ties the manual to the code.
  const tcp::TcpOptions t;
  const tcp::DbxOptions dbx;
  const datasnap::http::HttpOptions h;
  const datasnap::InstanceLimit::Options instances;
  const db::ConnectionPool::Options pool;
  const db::ConnectParams mysql;
  // These two answers occur in several rows below, so their text is made once.
  const auto kUnavailable = Status(http_policy::kUnavailable);
  const auto kExpired = Status(http_policy::kSessionExpired);

  // Each row of the table, by its "what", and the figures it must state, in order.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"TCP/IP: calls running at once", {Count(t.max_threads), Time(tcp::kNextRequestWait)}},
      {"TCP/IP: threads driving the sockets", {Count(t.io_threads)}},
      {"TCP/IP: open connections",
       {Count(t.max_connections), Count(t.max_connections_per_address), Time(t.evict_idle)}},
      {"TCP/IP: logging in", {Time(t.login_timeout)}},
      {"TCP/IP: a logged-in connection left idle", {Time(t.idle_timeout)}},
      {"TCP/IP: the handshake",
       {Bytes(tcp::protocol::kHandshakeRequest.size()), Time(t.handshake_timeout)}},
      {"TCP/IP: a message once started", {Time(t.message_timeout), Time(t.message_timeout)}},
      {"TCP/IP: sending a reply", {Time(t.send_timeout)}},
      {"TCP/IP: a peer gone silent",
       {Time(t.keepalive_idle), Time(t.keepalive_interval), Count(t.keepalive_count)}},
      {"TCP/IP: one read from a socket", {Bytes(t.read_buffer_bytes)}},
      {"TCP/IP: one DBX message", {Bytes(dbx.max_message_bytes)}},
      {"TCP/IP: one value gathered from continuation pieces", {Bytes(dbx.max_value_bytes)}},
      {"TCP/IP: prepared commands per connection",
       {Count(dbx.max_commands), Count(datasnap::dbx_code::kInvalidOperation)}},
      {"TCP/IP: reply bytes left unfetched per connection",
       {Bytes(dbx.max_pending_reply_bytes), Count(datasnap::dbx_code::kMethodFailed)}},
      {"TCP/IP and tunnel: reply bytes left unfetched, all connections together",
       {Bytes(tcp::ReplyBudget().cap()), Count(datasnap::dbx_code::kMethodFailed)}},
      {"TCP/IP: request bytes held, all connections together",
       {Bytes(server::Runtime::kDefaultTcpBufferedBytes), Factor(tcp::kCallBudgetFactorVariant),
        Bytes(tcp::kCallBudgetConstantVariant), Factor(tcp::kCallBudgetFactorText),
        Count(datasnap::dbx_code::kInvalidOperation)}},
      {"TCP/IP: an address whose request found no room",
       {Time(tcp::kRefusedPauseFirst), Time(tcp::kRefusedPauseLongest),
        Time(tcp::kRefusedPauseDecay)}},
      {"TCP/IP: variant array nesting", {Count(dbx.max_variant_depth)}},
      {"TCP/IP: reading a message",
       {Factor(tcp::kJsonBudgetFactor), Bytes(tcp::kJsonBudgetConstant),
        Share(tcp::kBlockRecordsDivisor), Bytes(tcp::kBlockRecordsConstant)}},
      {"TCP/IP: reading a variant",
       {Factor(tcp::kVariantBudgetFactor), Bytes(tcp::kVariantBudgetConstant)}},
      {"TCP/IP and HTTP: listen queue", {Count(t.listen_backlog)}},
      {"TCP/IP and HTTP: accepting when file descriptors or memory run out",
       {Time(t.accept_retry)}},
      {"Module instances (MySQL connections), all transports",
       {Count(instances.max_instances), Count(instances.reserve_per_channel), Time(instances.wait),
        Count(instances.max_instances)}},
      {"Upload accumulators",
       {Bytes(picture_store::Accumulators::kDefaultMaxBytes),
        Bytes(picture_store::Accumulators::kTextCharacterBytes),
        Factor(picture_store::Uploads::kDefaultTotalFactor),
        Bytes(picture_store::Uploads::kDefaultTotalFactor *
              picture_store::Accumulators::kDefaultMaxBytes)}},
      {"REST: reading a request body's JSON",
       {Factor(datasnap::http::kNodeBudgetFactor), Bytes(datasnap::http::kNodeBudgetConstant)}},
      {"a delta's changes",
       {Count(TableCopy::kMaxDeltaChanges), Count(TableCopy::kMaxDeltaChanges + 1),
        Count(TableCopy::kMaxDeltaChanges)}},
      {"changes a copy holds that the database has not accepted",
       {Count(TableCopy::kMaxPendingChanges)}},
      {"data packets and deltas a client sends",
       {Factor(dataset::kPacketBudgetFactor), Bytes(dataset::kPacketBudgetConstant)}},
      {"HTTP: request header", {Bytes(h.max_header_bytes), Status(http_policy::kHeaderTooLarge)}},
      {"HTTP: request body", {Bytes(h.max_body_bytes), Status(http_policy::kTooLarge)}},
      {"HTTP: request bodies held at once, all connections together",
       {Bytes(h.max_body_total_bytes), kUnavailable}},
      {"HTTP: the pace of a body", {Bytes(h.min_body_bytes_per_second), Time(h.body_rate_grace)}},
      {"Logins: password checks at once",
       {Count(datasnap::Authentication::Options{}.max_parallel_checks),
        Count(datasnap::Authentication::Options{}.max_checks_per_address),
        Count(datasnap::Authentication::Options{}.kept_checks)}},
      {"HTTP: memory a body takes before its bytes come", {Bytes(h.body_reserve_bytes)}},
      {"HTTP: Transfer-Encoding",
       {Status(http_policy::kBadRequest), Status(http_policy::kNotImplemented)}},
      {"HTTP: idle connection, or a header's arrival", {Time(h.idle_timeout)}},
      {"HTTP: a body's arrival once its header is read, and the writing of an answer",
       {Time(h.body_timeout)}},
      {"HTTP: a connection closed after a refusal", {Time(datasnap::http::kLingerTime)}},
      {"HTTP: open connections", {Count(h.max_connections)}},
      {"TCP/IP and HTTP: open connections together", {Count(server::kOtherDescriptors)}},
      {"HTTP: threads driving the sockets", {Count(h.io_threads)}},
      {"HTTP: threads running REST calls",
       {Count(h.max_call_threads), Time(h.call_thread_idle),
        Time(datasnap::http::kNextHttpRequestWait), Count(datasnap::http::kInlineRequestsInARow)}},
      {"HTTP: a request the service finds no memory or thread for",
       {kUnavailable, Count(datasnap::kLinesPerSecond)}},
      {"HTTP tunnel: live sessions",
       {Count(h.max_tunnel_sessions), Count(h.max_tunnel_sessions_per_address),
        Status(http_policy::kBusy)}},
      {"HTTP tunnel: a session holding an instance with no call finished",
       {Time(h.tunnel_first_call_timeout), kExpired}},
      {"HTTP tunnel: replies of a session not yet read", {Bytes(h.max_tunnel_unread_bytes)}},
      {"HTTP tunnel: written bytes of a session not yet handled",
       {Bytes(h.max_tunnel_queued_bytes), Bytes(datasnap::http::TunnelSession::kWriteCost),
        kUnavailable}},
      {"HTTP tunnel: reads waiting", {}},
      {"HTTP tunnel: one read",
       {Bytes(datasnap::http::tunnel_policy::kMaxCount), Time(h.tunnel_read_wait)}},
      {"HTTP tunnel: a write's answer", {Time(h.tunnel_read_wait)}},
      {"REST: live sessions",
       {Count(h.max_rest_sessions), Count(h.max_rest_sessions_per_address), kExpired}},
      {"REST and tunnel sessions", {Time(h.session_timeout), kExpired}},
      {"MySQL", {Seconds(mysql.connect_timeout_s), Seconds(mysql.read_timeout_s)}},
      {"MySQL: a change whose answer the link lost",
       {Seconds(
           std::chrono::duration_cast<std::chrono::seconds>(TableCopy::kInDoubtWait).count())}},
      {"MySQL connections kept for the next instance",
       {Count(pool.max_idle), Time(pool.max_idle_time)}},
      {"MySQL: prepared statements per connection", {Count(db::Connection::kMaxStatements)}},
      {"MySQL: one row", {}},
      {"MySQL: a storing call whose key another client took",
       {Count(TableCopy::kKeyRetries), Count(TableCopy::kConflictRetries)}},
      {"MySQL: a table's row count, kept by the process",
       {Time(dataset::TableOpenings::Options{}.refresh), Time(dataset::TableOpenings::kShortestGap),
        Count(dataset::TableOpenings::kGapPerReadTime)}},
  };

  const std::vector<std::string> rows = ManualRows();
  // Rows 0 and 1 are the header and the rule beneath it, so a real table has at least three.
  // ASSERT ends the test here; otherwise a missing table would be reported as one failure for each
  // expected row.
  ASSERT_GT(rows.size(), 2u) << "doc/limits.md has no Limits table";
  std::map<std::string, int> seen;
  for (size_t i = 2; i < rows.size(); ++i) {  // past the header and its rule
    const std::string what = WhatOf(rows[i]);
    // Counted before the lookup, so a row that appears twice is noticed by the last loop even when
    // both copies have the right figures.
    ++seen[what];
    const auto want = expected.find(what);
    if (want == expected.end()) {
      // An unknown row fails the test but doesn't stop it, so one run reports each row that is out
      // of step. A renamed row shows up twice: here under its new name, and below as missing under
      // its old one.
      ADD_FAILURE() << "doc/limits.md row \"" << what << "\" has no figures to check here";
      continue;
    }
    // The vectors must agree in length and order as well as in values, so a figure too many or two
    // figures swapped also fails. An entry with an empty list demands that the row state no figure
    // at all.
    EXPECT_EQ(FiguresOf(rows[i]), want->second) << "doc/limits.md row \"" << what << "\"";
  }
  for (const auto& [what, figures] : expected) {
    // A row absent from the manual gives 0, since operator[] adds a zero count for an unknown key,
    // and a repeated row gives 2.
    EXPECT_EQ(seen[what], 1) << "doc/limits.md row \"" << what << "\"";
  }
}

// The figures test ignores wording; this one compares the whole text, header and rule included, so
// a changed phrase or space in either place fails.
TEST(LimitsTable, TheManualHoldsWhatTheGeneratorPrints) {
  std::string manual;
  // getline removed the line ends, so each is put back. The generated table must then end with a
  // newline after its last row to be equal.
  for (const std::string& row : ManualRows()) manual += row + "\n";
  EXPECT_EQ(manual, server::LimitsTable())
      << "paste the output of vornhold-limits-table into doc/limits.md";
}

// Checks the reader that the manual test relies on: a figure it overlooked or converted wrongly
// would blur every comparison there.
TEST(LimitsTable, FiguresAreReadWhateverTheirUnit) {
  // 1000 KiB is 1024000 bytes, not a million. The 431 stands in the last cell and has no unit,
  // which shows that both cells are read and that the comma after it does no harm.
  EXPECT_EQ(FiguresOf("| x | 1000 KiB, 64 MiB, 1 GiB; 5 bytes | 431, closed |"),
            (std::vector<std::string>{Bytes(1000 << 10), Bytes(64 << 20), Bytes(1 << 30), Bytes(5),
                                      Count(431)}));
  // The "0:" and the backticked name leave nothing behind, 20 minutes equals 1200 seconds, and "4
  // × half" yields two figures, "4x" and "1/2".
  EXPECT_EQ(FiguresOf("| x | 1 ms, 2 s, 20 minutes (0: none) | `http_x`, 10,000; 4 × half |"),
            (std::vector<std::string>{Time(std::chrono::milliseconds(1)), Seconds(2), Seconds(1200),
                                      Count(10000), Factor(4), Share(2)}));
}

}  // namespace
