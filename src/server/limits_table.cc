/*
 * Builds one Markdown table, returned as a single string, of what the server limits, how far, and
 * what happens past each limit. The option structs are default-constructed, their members and some
 * named constants go through small formatting helpers, and the resulting texts fill rows of three
 * cells that a final loop joins into lines. The helpers are pure functions and nothing is kept
 * between calls, so no order of calls matters. No running configuration is read: a setting changed
 * by an operator does not show here. The sentences around the figures are plain literals, so a
 * change of behaviour elsewhere needs its wording changed here by hand.
 */
#include "server/limits_table.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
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

namespace server {
namespace {

// Digits with no separator, for small counts, error codes and figures inside quoted messages;
// Grouped is for large counts in prose. The parameter is unsigned, so a signed negative passed in
// would wrap to a huge number rather than print a minus.
std::string Plain(uint64_t n) { return std::to_string(n); }

/// With a comma between thousands: 10,000.
std::string Grouped(uint64_t n) {
  // Working on the decimal text rather than on the number lets the comma test below depend on
  // nothing but how many digits are left. Zero gives the single digit "0" and so no comma.
  const std::string digits = std::to_string(n);
  std::string grouped;
  // Runs from the most significant digit to the least, so the result is built by appending alone,
  // while the groups of three are still counted from the right through the digits remaining.
  for (size_t i = 0; i < digits.size(); ++i) {
    // digits.size() - i is the number of digits still to write, this one included; a comma goes in
    // front when that is a multiple of three. For 10000 it is 5, 4, 3, 2, 1, so the comma comes
    // before the third digit: "10,000". The test of i keeps a number such as 100, where 3 digits
    // remain at the very start, from becoming ",100".
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    // Appended after the comma test, since the comma belongs in front of the digit that opens a
    // group.
    grouped += digits[i];
  }
  return grouped;
}

/// In the largest binary unit that holds it whole: 1000 KiB, 64 MiB, 1 GiB.
std::string Bytes(uint64_t n) {
  // The position in this array is the number of divisions by 1024 made, so the units must stay in
  // ascending order, each 1024 times the one before. A larger unit can be added at the end without
  // touching the loop.
  static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB"};
  size_t unit = 0;
  // Divides only while nothing is lost, so the printed figure is exact: 1536 leaves a remainder at
  // once and stays "1536 bytes", while 1024000 divides once and gives "1000 KiB". The first
  // condition stops at the last unit, so 2 to the 40th prints as "1024 GiB" and the index never
  // leaves the array. The test for zero matters because 0 % 1024 is 0 too: without it, zero would
  // climb through the units and print as "0 GiB" instead of "0 bytes".
  while (unit + 1 < std::size(kUnits) && n != 0 && n % 1024 == 0) {
    // The number and the unit index move together; changing one without the other would print a
    // figure 1024 times off.
    n /= 1024;
    ++unit;
  }
  // The unit is never put in the singular: a value of 1 prints as "1 bytes".
  return std::to_string(n) + " " + kUnits[unit];
}

/// In milliseconds when not whole seconds, in minutes from ten minutes on, else in seconds.
template <class Rep, class Period>
std::string Duration(std::chrono::duration<Rep, Period> d) {
  // Brings whatever unit the caller's duration has to one integer count, so the tests below are
  // written once. The cast truncates toward zero, so anything finer than a millisecond is dropped:
  // 1500 microseconds count as 1, and 500 microseconds as 0, which ends up as "0 s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Must come before the division into seconds, which would lose the remainder: 1500 prints as
  // "1500 ms", not as "1 s". Zero has no remainder and goes on to the seconds.
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  // Exact, because a count that is not a multiple of 1000 has already returned.
  const auto s = ms / 1000;
  // Hours are tried before minutes, since each whole number of hours is also a whole number of
  // minutes and 7200 would otherwise come out as "120 minutes". Starting at two hours keeps the
  // plural right; one hour falls through to the next line as "60 minutes".
  if (s >= 7200 && s % 3600 == 0) return std::to_string(s / 3600) + " hours";
  // 600 gives "10 minutes" and 9000, two and a half hours, gives "150 minutes". Below the
  // threshold the seconds stay, so 300 prints as "300 s", the unit that settings with names ending
  // in _seconds are written in.
  if (s >= 600 && s % 60 == 0) return std::to_string(s / 60) + " minutes";
  // Takes what is left: short times such as 90, and long ones that are not whole minutes, so 601
  // prints as "601 s" and no remainder is rounded away. Zero prints as "0 s".
  return std::to_string(s) + " s";
}

/// A share of something: "half", else "1/N of".
std::string Share(uint64_t divisor) {
  // The word "of" is part of the result because only the fraction needs it: the caller appends "
  // the message's bytes", which reads "half the message's bytes" for 2 and "1/4 of the message's
  // bytes" for 4. The divisor is only printed, never divided by.
  return divisor == 2 ? std::string("half") : "1/" + std::to_string(divisor) + " of";
}

/// An HTTP answer's status.
std::string Status(const datasnap::http::http_policy::Answer& answer) {
  // Gives the number alone, without a reason phrase. Taking the policy's own Answer instead of a
  // literal status keeps a row in step when the status of that refusal is changed in the policy.
  return std::to_string(answer.status);
}

/// What a parse may take: `factor` × the input + `constant` bytes.
std::string Budget(size_t factor, std::string_view input, size_t constant) {
  // Only the constant goes through Bytes; the factor is a bare multiplier. Budget(8, "the body",
  // 65536) would read "8 × the body + 64 KiB". The view is copied into a string because it cannot
  // be joined to one with + directly.
  return Plain(factor) + " × " + std::string(input) + " + " + Bytes(constant);
}

// One line of the table, in the order of its columns. The rows are filled by position and all
// three members are strings, so two cells swapped by mistake still compile. An empty cell is
// allowed and is dealt with when the line is joined. The text is put in unescaped, so a vertical
// bar or a line break in it would split the cell or the row.
struct Row {
  std::string what, limit, beyond;
};

}  // namespace

// Every figure comes from the code: the defaults of the options named, or the constant where the
// code keeps a fixed limit. No row writes a number of its own; the only digits in the text are
// the "0:" that says what a setting of zero means.
std::string LimitsTable() {
  namespace http_policy = datasnap::http::http_policy;
  using dataset::TableCopy;
  // Default-constructed only to read its member initializers; no listener is started from it. The
  // listen backlog and the accept retry shown for TCP/IP and HTTP together are also read from this
  // one.
  const datasnap::tcp::TcpOptions tcp;
  // The rows fed from this one name no setting, unlike most of those fed from the transport
  // options: they cover message and value sizes, prepared commands, unfetched replies and variant
  // nesting.
  const datasnap::tcp::DbxOptions dbx;
  // Serves the plain HTTP rows as well as those of the tunnel and of the REST sessions, whose caps
  // and timeouts are members of the same struct.
  const datasnap::http::HttpOptions http;
  // Its max_instances is printed twice in one row, as the limit and inside the quoted refusal, so
  // both follow the same default.
  const datasnap::InstanceLimit::Options instances;
  const db::ConnectionPool::Options pool;
  // Used for its timeouts alone; no connection is made with it. They are plain numbers of seconds,
  // so the MySQL row wraps them in std::chrono::seconds before they can go to Duration.
  const db::ConnectParams mysql;
  // The order here is the order of the printed table. Many cells begin with an explicit
  // std::string because two literals cannot be joined with +, while neighbouring literals with no
  // operator between them are merged by the compiler. Derived figures are computed in place: the
  // accumulators' total is the factor times the size of one, and the quoted delta error names
  // kMaxDeltaChanges + 1, the first change past the limit. Some limits come from constants rather
  // than options, so a new fixed limit should be named where it is enforced and read here.
  const std::vector<Row> rows = {
      {"TCP/IP: calls running at once",
       std::string("`tcp_call_threads`, ") + Plain(tcp.max_threads) +
           "; a connection holds one only while its received bytes are handled, and for up to " +
           Duration(datasnap::tcp::kNextRequestWait) +
           " after a whole reply went out while no other connection's bytes wait for a thread (a "
           "client that calls again at once is served by the same thread, without waking a "
           "socket thread)",
       "the bytes wait for a free call thread"},
      {"TCP/IP: threads driving the sockets",
       std::string("`tcp_io_threads`, ") + Plain(tcp.io_threads) + "; they never run a call", ""},
      {"TCP/IP: open connections",
       std::string("`tcp_max_connections`, ") + Plain(tcp.max_connections) +
           "; from one address `tcp_max_connections_per_address`, " +
           Plain(tcp.max_connections_per_address) +
           " (0: no cap per address). When either is reached, the connection idle longest (from "
           "the newcomer's address, when that is full) gives way if idle at least "
           "`tcp_evict_idle_seconds`, " +
           Duration(tcp.evict_idle) + "; one with a call running or a reply being sent never does",
       "the idle one is closed and the log names both addresses; with none idle so long, the "
       "newcomer is closed at once"},
      {"TCP/IP: logging in",
       std::string("a `connect` accepted within `tcp_login_timeout_seconds`, ") +
           Duration(tcp.login_timeout) + ", of connecting (0: no limit)",
       "connection closed, with a log line"},
      {"TCP/IP: a logged-in connection left idle",
       std::string("between messages at most `tcp_idle_timeout_seconds`, ") +
           Duration(tcp.idle_timeout) + " (0: no limit)",
       "connection closed, with a log line"},
      {"TCP/IP: the handshake",
       std::string("its ") + Plain(datasnap::tcp::protocol::kHandshakeRequest.size()) +
           " bytes within `tcp_handshake_timeout_seconds`, " + Duration(tcp.handshake_timeout) +
           ", of connecting",
       "connection closed"},
      {"TCP/IP: a message once started",
       std::string("complete within `tcp_message_timeout_seconds`, ") +
           Duration(tcp.message_timeout) +
           ", of its first byte; a value the server pulls in pieces: each piece within " +
           Duration(tcp.message_timeout) + " of the last reply",
       "connection closed, instance released"},
      {"TCP/IP: sending a reply",
       std::string("the whole reply within `tcp_send_timeout_seconds`, ") +
           Duration(tcp.send_timeout) + ", of its first byte",
       "connection closed"},
      {"TCP/IP: a peer gone silent",
       std::string("keepalive: the first probe after `tcp_keepalive_idle_seconds`, ") +
           Duration(tcp.keepalive_idle) + ", then every `tcp_keepalive_interval_seconds`, " +
           Duration(tcp.keepalive_interval) + "; `tcp_keepalive_count`, " +
           Plain(tcp.keepalive_count) + ", unanswered (0: the system's value)",
       "connection closed"},
      {"TCP/IP: one read from a socket",
       Bytes(tcp.read_buffer_bytes) +
           "; a connection holds that buffer only while it is in the middle of a message",
       "the rest comes with the next read"},
      {"TCP/IP: one DBX message", Bytes(dbx.max_message_bytes) + " (JSON and blocks together)",
       "connection closed"},
      {"TCP/IP: one value gathered from continuation pieces",
       Bytes(dbx.max_value_bytes) + ", all the values of one call together", "connection closed"},
      {"TCP/IP: prepared commands per connection", Plain(dbx.max_commands),
       "the prepare fails with \"" + std::string(datasnap::dbx_text::kUnsupported) + "\" (" +
           Plain(datasnap::dbx_code::kInvalidOperation) + ")"},
      {"TCP/IP: reply bytes left unfetched per connection", Bytes(dbx.max_pending_reply_bytes),
       "the execute fails (code " + Plain(datasnap::dbx_code::kMethodFailed) +
           ") and keeps nothing of its reply"},
      {"TCP/IP and tunnel: reply bytes left unfetched, all connections together",
       std::string("`unfetched_reply_bytes`, ") + Bytes(datasnap::tcp::ReplyBudget().cap()),
       "the execute fails (code " + Plain(datasnap::dbx_code::kMethodFailed) +
           "), \"The server holds as many unfetched replies as it may…\", and "
           "keeps nothing of its reply"},
      {"TCP/IP: request bytes held, all connections together",
       std::string("`tcp_max_buffered_total_bytes`, ") + Bytes(Runtime::kDefaultTcpBufferedBytes) +
           " (0: no cap): messages being read, values being gathered from pieces, and for each "
           "running call what its parsers may take, " +
           Plain(datasnap::tcp::kCallBudgetFactorVariant) + " × the bytes of each variant + " +
           Bytes(datasnap::tcp::kCallBudgetConstantVariant) + ", " +
           Plain(datasnap::tcp::kCallBudgetFactorText) + " × those of a text",
       "whichever message or call finds no room is refused (\"The server holds as much of its "
       "clients' requests as it may…\", code " +
           Plain(datasnap::dbx_code::kInvalidOperation) + ") and its connection closed"},
      {"TCP/IP: an address whose request found no room",
       std::string("paused ") + Duration(datasnap::tcp::kRefusedPauseFirst) +
           " after the refusal, doubling with each next one up to "
           "`tcp_refused_pause_max_seconds`, " +
           Duration(datasnap::tcp::kRefusedPauseLongest) +
           " (0: no pause); one refusal is "
           "forgotten every " +
           Duration(datasnap::tcp::kRefusedPauseDecay),
       "while paused, a connection from it is closed as it is accepted and a new message on one "
       "open is refused as the request was; other addresses are not paused"},
      {"TCP/IP: variant array nesting", Plain(dbx.max_variant_depth) + " levels",
       "the call fails with an error"},
      {"TCP/IP: reading a message",
       "its JSON: " +
           Budget(datasnap::tcp::kJsonBudgetFactor, "the text",
                  datasnap::tcp::kJsonBudgetConstant) +
           " of memory; its list of blocks: " + Share(datasnap::tcp::kBlockRecordsDivisor) +
           " the message's bytes + " + Bytes(datasnap::tcp::kBlockRecordsConstant),
       "connection closed"},
      {"TCP/IP: reading a variant",
       Budget(datasnap::tcp::kVariantBudgetFactor, "its bytes",
              datasnap::tcp::kVariantBudgetConstant) +
           " of memory",
       "the call fails with an error"},
      {"TCP/IP and HTTP: listen queue",
       Plain(tcp.listen_backlog) + " connections not yet accepted, per port and address family",
       "the system holds back or refuses more"},
      {"TCP/IP and HTTP: accepting when file descriptors or memory run out",
       std::string("tried again after ") + Duration(tcp.accept_retry),
       "clients wait in the listen queue"},
      {"Module instances (MySQL connections), all transports",
       std::string("`max_instances`, ") + Plain(instances.max_instances) +
           "; TCP/IP, REST and the tunnel are counted apart and can each always have " +
           Plain(instances.reserve_per_channel),
       std::string("a call waits up to ") + Duration(instances.wait) +
           " for one to end, then fails: \"The server is serving as many clients as it may (" +
           Plain(instances.max_instances) + "); try again later\""},
      {"Upload accumulators",
       std::string("`accumulator_bytes`, ") + Bytes(picture_store::Accumulators::kDefaultMaxBytes) +
           " each (text: " + Plain(picture_store::Accumulators::kTextCharacterBytes) +
           " bytes a character); all of them together (with `[uploads] accumulators = client`, "
           "a pair per client) `accumulator_total_bytes`, " +
           Plain(picture_store::Uploads::kDefaultTotalFactor) + " × `accumulator_bytes` (" +
           Bytes(picture_store::Uploads::kDefaultTotalFactor *
                 picture_store::Accumulators::kDefaultMaxBytes) +
           ")",
       "the piece is refused (ERangeError for bytes, EOutOfMemory for text), every accumulator "
       "unchanged"},
      {"REST: reading a request body's JSON",
       Budget(datasnap::http::kNodeBudgetFactor, "the body", datasnap::http::kNodeBudgetConstant) +
           " of memory (byte arrays stay packed)",
       "the call fails with \"Invalid JSON format\""},
      {"a delta's changes", Grouped(TableCopy::kMaxDeltaChanges),
       "the delta is refused whole before any change is applied: \"Invalid delta: record N makes "
       "change " +
           Plain(TableCopy::kMaxDeltaChanges + 1) + "; a delta holds at most " +
           Plain(TableCopy::kMaxDeltaChanges) + " changes\""},
      {"changes a copy holds that the database has not accepted",
       Grouped(TableCopy::kMaxPendingChanges),
       "a further change fails: \"The copy holds N changes the database has not accepted; apply "
       "them first\""},
      {"data packets and deltas a client sends",
       Budget(dataset::kPacketBudgetFactor, "the packet", dataset::kPacketBudgetConstant) +
           " of memory; a delta's fields are compared with the table's before "
           "its records are read",
       "the call fails with the reader's error"},
      {"HTTP: request header",
       std::string("`http_max_header_bytes`, ") + Bytes(http.max_header_bytes),
       Status(http_policy::kHeaderTooLarge) + ", connection closed"},
      {"HTTP: request body",
       std::string("`http_max_body_bytes`, ") + Bytes(http.max_body_bytes) +
           "; `Expect: 100-continue` is answered only when the body fits",
       Status(http_policy::kTooLarge) + ", connection closed"},
      {"HTTP: request bodies held at once, all connections together",
       std::string("`http_max_body_total_bytes`, ") + Bytes(http.max_body_total_bytes) +
           " (0: no cap; else at least `http_max_body_bytes`): bodies being read (charged as "
           "their bytes arrive; a declared Content-Length that finds no room is refused at its "
           "header), waiting for their call, or queued in a tunnel session",
       "whichever request finds no room: " + Status(http_policy::kUnavailable) +
           ", connection closed"},
      {"HTTP: the pace of a body",
       std::string("`http_min_body_bytes_per_second`, ") + Bytes(http.min_body_bytes_per_second) +
           " a second on average from its header on, once " + Duration(http.body_rate_grace) +
           " have passed (0: any pace)",
       "connection closed when it falls behind"},
      {"Logins: password checks at once",
       std::string("`login_max_parallel_checks`, ") +
           Plain(datasnap::Authentication::Options{}.max_parallel_checks) +
           " (at most the machine's cores), " +
           Plain(datasnap::Authentication::Options{}.max_checks_per_address) +
           " for one address; an address that has failed before is checked only when one is "
           "free, never with the " +
           Plain(datasnap::Authentication::Options{}.kept_checks) +
           " kept for addresses without recent failures, and not at all while it waits out "
           "its back-off",
       "the login is refused unchecked, its answer delayed as a refused one is"},
      {"HTTP: memory a body takes before its bytes come",
       std::string("`http_body_reserve_bytes`, ") + Bytes(http.body_reserve_bytes) +
           ", whatever length it declares",
       "it grows as the bytes arrive"},
      {"HTTP: Transfer-Encoding", "`chunked` alone",
       "codings whose last is not `chunked`, or `chunked` twice: " +
           Status(http_policy::kBadRequest) + "; another coding before `chunked`: " +
           Status(http_policy::kNotImplemented) + "; connection closed"},
      {"HTTP: idle connection, or a header's arrival",
       std::string("`http_idle_timeout_seconds`, ") + Duration(http.idle_timeout),
       "connection closed"},
      {"HTTP: a body's arrival once its header is read, and the writing of an answer",
       std::string("`http_body_timeout_seconds`, ") + Duration(http.body_timeout) + ", each",
       "connection closed"},
      {"HTTP: a connection closed after a refusal",
       "what the client still sends is read and dropped for up to " +
           Duration(datasnap::http::kLingerTime) + ", so that it sees the answer",
       "closed"},
      {"HTTP: open connections",
       std::string("`http_max_connections`, ") + Grouped(http.max_connections), "closed at once"},
      {"TCP/IP and HTTP: open connections together",
       std::string("at most the open-file limit (raised to its hard limit at start) less "
                   "`max_instances` + `idle_mysql_connections` + ") +
           Plain(kOtherDescriptors),
       "both caps are lowered in proportion at start, with a line on standard error saying so"},
      {"HTTP: threads driving the sockets",
       std::string("`http_io_threads`, ") + Plain(http.io_threads) + "; they never block on a call",
       ""},
      {"HTTP: threads running REST calls",
       std::string("one call at a time on a socket thread set aside for it; beyond that "
                   "`http_call_threads`, ") +
           Plain(http.max_call_threads) + ", made on demand, ended after " +
           Duration(http.call_thread_idle) +
           " idle; over plain HTTP the thread that ran a call waits up to " +
           Duration(datasnap::http::kNextHttpRequestWait) +
           " for the connection's next request and serves it, while no other call waits for a "
           "thread (the socket thread set aside, at most " +
           Plain(datasnap::http::kInlineRequestsInARow) + " requests in a row)",
       "calls queue for a thread"},
      {"HTTP: a request the service finds no memory or thread for", "",
       Status(http_policy::kUnavailable) +
           "; the service goes on and writes a line to standard error (at most " +
           Plain(datasnap::kLinesPerSecond) + " a second)"},
      {"HTTP tunnel: live sessions",
       std::string("`http_max_tunnel_sessions`, ") + Grouped(http.max_tunnel_sessions) +
           "; opened from one address `http_max_tunnel_sessions_per_address`, " +
           Plain(http.max_tunnel_sessions_per_address) + " (0: no cap per address)",
       Status(http_policy::kBusy)},
      {"HTTP tunnel: a session holding an instance with no call finished",
       std::string("`http_tunnel_first_call_timeout_seconds`, ") +
           Duration(http.tunnel_first_call_timeout) + ", without a request",
       "the session ends and its instance is released; its next request gets " +
           Status(http_policy::kSessionExpired)},
      {"HTTP tunnel: replies of a session not yet read",
       std::string("`http_max_tunnel_unread_bytes`, ") + Bytes(http.max_tunnel_unread_bytes) +
           " (one piece of input may answer a little beyond)",
       "the session takes no more input until reads catch up"},
      {"HTTP tunnel: written bytes of a session not yet handled",
       std::string("`http_max_tunnel_queued_bytes`, ") + Bytes(http.max_tunnel_queued_bytes) +
           "; each write counts at least " + Bytes(datasnap::http::TunnelSession::kWriteCost) +
           ", and a write is always taken when none waits",
       Status(http_policy::kUnavailable)},
      {"HTTP tunnel: reads waiting", "one per session",
       "the one waiting before answers at once with no bytes"},
      {"HTTP tunnel: one read",
       Bytes(datasnap::http::tunnel_policy::kMaxCount) + "; waits up to " +
           Duration(http.tunnel_read_wait) + " for a first byte",
       "the rest comes with the next read"},
      {"HTTP tunnel: a write's answer",
       "waits up to " + Duration(http.tunnel_read_wait) + " for its bytes to be handled",
       "answered anyway; the bytes stay queued"},
      {"REST: live sessions",
       std::string("`http_max_rest_sessions`, ") + Grouped(http.max_rest_sessions) +
           "; of one address `http_max_rest_sessions_per_address`, " +
           Grouped(http.max_rest_sessions_per_address) + " (0: no cap per address)",
       "opening one more ends the least recently used (that address's own, when it is the "
       "address that is full), whose next request gets " +
           Status(http_policy::kSessionExpired) +
           " (a REST session holds nothing but its id; with `[uploads] accumulators = client`, "
           "also its upload pieces, which go with it)"},
      {"REST and tunnel sessions",
       std::string("end after ") + Duration(http.session_timeout) + " without a request",
       Status(http_policy::kSessionExpired)},
      {"MySQL",
       std::string("connect ") + Duration(std::chrono::seconds(mysql.connect_timeout_s)) +
           "; `[database] read_timeout_seconds` and `write_timeout_seconds`, " +
           Duration(std::chrono::seconds(mysql.read_timeout_s)) + " each",
       "the call fails with \"The database is not available\" (the client library's message goes "
       "to the log)"},
      {"MySQL: a change whose answer the link lost",
       "the table is asked at once whether it is there, once the server's old session has "
       "ended (waited for up to " +
           Duration(std::chrono::duration_cast<std::chrono::seconds>(TableCopy::kInDoubtWait)) +
           ")",
       "there: the call succeeds; not there: \"The database is not available\"; no database, or "
       "the session still at work: \"" +
           std::string(db::kOutcomeUnknownText) + "\""},
      {"MySQL connections kept for the next instance",
       std::string("`idle_mysql_connections`, ") + Plain(pool.max_idle) +
           " (0: none kept); one idle for " + Duration(pool.max_idle_time) +
           " is closed; one the server may have closed (something waits to be read on it) is "
           "pinged before it is handed out",
       "the one idle longest is closed"},
      {"MySQL: prepared statements per connection", Plain(db::Connection::kMaxStatements),
       "the least recently used is closed"},
      {"MySQL: one row", "the server's `max_allowed_packet` (read once per connection)",
       "the call fails with \"Got a packet bigger than 'max_allowed_packet' bytes…\" before "
       "anything is sent; the connection stays usable"},
      {"MySQL: a storing call whose key another client took",
       Plain(TableCopy::kKeyRetries) +
           " more keys; a transaction the server rolled back for a conflict (deadlock, or a "
           "cluster's certification failure) is tried " +
           Plain(TableCopy::kConflictRetries) + " more times",
       "the call fails with the database's message and nothing of it is stored"},
      {"MySQL: a table's row count, kept by the process",
       std::string("counted when an instance first uses the table, then moved by this process's "
                   "own committed changes; counted again in the background at the latest "
                   "`row_count_refresh_seconds`, ") +
           Duration(dataset::TableOpenings::Options{}.refresh) +
           ", after the last count (0: only as below), and after a storing call found its key "
           "taken by another writer, at least " +
           Duration(dataset::TableOpenings::kShortestGap) + " and " +
           Plain(dataset::TableOpenings::kGapPerReadTime) + " times the last count's time after it",
       "until then rows of other writers are not in the count: a key another writer took is "
       "moved to the next free one"},
  };
  // The second line, of dashes, is what makes Markdown take the first as a header, and its three
  // columns must match the three members of a row. Both lines end in a line break so that the
  // first row can follow directly.
  std::string table = "| what | limit | beyond it |\n|---|---|---|\n";
  for (const Row& r : rows) {
    // Each cell is set between single spaces, so an empty one leaves two spaces between its bars;
    // the next line tidies that.
    std::string line = "| " + r.what + " | " + r.limit + " | " + r.beyond + " |";
    // Shortens an empty cell from two spaces to one: "| x |  | 503 |" becomes "| x | | 503 |". The
    // search starts again from the front each time because neighbouring empty cells share a bar:
    // in "|  |  |" the first replacement's closing bar opens the second match, which a search
    // resumed after the replaced text would miss. It ends because each replacement makes the line
    // one character shorter and what it puts in does not match again.
    for (size_t at; (at = line.find("|  |")) != std::string::npos;) line.replace(at, 4, "| |");
    // The line break is added after the tidying, and every row has one, so the finished text ends
    // with a line break and a caller need not add its own.
    table += line + "\n";
  }
  return table;
}

}  // namespace server
