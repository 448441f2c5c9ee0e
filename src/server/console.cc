/*
 * Answers the admin listener's requests for an HTML status page, a JSON index, stored pictures and
 * their thumbnails. Matching the path is done at once, while the login check and the chosen route
 * run later on a work thread, in that order. The page and the JSON index read rows through the
 * same paged query, a picture is streamed from a row its connection holds, and thumbnails go
 * through a cache. Database connections are borrowed from one pool and given back as soon as their
 * data is in, or, for a stream, when the stream ends. Accepted logins are shared between work
 * threads under a mutex.
 */
#include "server/console.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>
#include <utility>

#include "thumbnails/picture_type.h"

namespace server {
namespace {

// The closing slash keeps "/pictures" and "/pictures.json" from matching.
constexpr std::string_view kPicturesPrefix = "/pictures/";
constexpr std::string_view kThumbnailSuffix = "/thumbnail";

// The statements of the console; every value they take is a parameter.
const std::string kIndexSql =
    "SELECT Primary_key, LENGTH(Picture), LEFT(Picture, 16) FROM pictures WHERE Primary_key < ? "
    "ORDER BY Primary_key DESC LIMIT ?";
// Used both to hold a row for streaming and to fetch the whole picture for a thumbnail.
const std::string kPictureSql = "SELECT Picture FROM pictures WHERE Primary_key = ?";
const std::string kPictureFactsSql =
    "SELECT LENGTH(Picture), LEFT(Picture, 16), MD5(Picture) FROM pictures WHERE Primary_key = ?";

// Adds the final newline, so callers pass their message without one.
AdminReply Text(unsigned status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

AdminReply Unavailable() { return Text(503, std::string(db::kUnavailableText)); }

// Works character by character, so the '&' of an entity it has just written is not escaped again.
// Both kinds of quotes are covered because results also go into attribute values.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Bytes(uint64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  // Stops at the last unit, so larger sizes stay in TiB. 1536 is divided once and reads "1.5 KiB";
  // plain bytes carry no decimals.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  std::ostringstream out;
  out.precision(u == 0 ? 0 : 1);
  out << std::fixed << v << ' ' << units[u];
  return out.str();
}

std::string Duration(std::chrono::seconds s) {
  const long long t = s.count();
  std::string out;
  // A unit is shown once the whole time reaches it, even when its own share is zero: 86461 seconds
  // read "1 d 0 h 1 min 1 s".
  if (t >= 86400) out += std::to_string(t / 86400) + " d ";
  if (t >= 3600) out += std::to_string(t / 3600 % 24) + " h ";
  if (t >= 60) out += std::to_string(t / 60 % 60) + " min ";
  return out + std::to_string(t % 60) + " s";
}

const char* StateName(db::Health::State s) {
  switch (s) {
    case db::Health::State::kUp:
      return "up";
    case db::Health::State::kRefuses:
      return "refuses";
    case db::Health::State::kUnreachable:
      return "unreachable";
    case db::Health::State::kUnknown:
      break;
  }
  return "not known yet";
}

/// The value of `name` in a query string; nullopt when absent.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the name is compared, so that `continue` moves on to the next
    // pair. The first match wins, and the value is returned as sent, without percent-decoding.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    // A name without '=' counts as present with an empty value, which differs from nullopt:
    // "before" alone is refused as a bad key instead of being ignored.
    return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
  }
  return std::nullopt;
}

/// A placeholder image for rows that have no thumbnail.
AdminReply Placeholder(std::string_view label) {
  // The status stays at its default of 200, so an img element shows the label instead of failing;
  // the header set below tells it from a real thumbnail.
  AdminReply r;
  r.content_type = "image/svg+xml";
  r.body =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"150\" "
      "viewBox=\"0 0 200 150\"><rect width=\"200\" height=\"150\" fill=\"#e8e8e8\"/>"
      "<text x=\"100\" y=\"80\" font-family=\"sans-serif\" font-size=\"14\" "
      "text-anchor=\"middle\" fill=\"#555\">" +
      Escape(label) + "</text></svg>";
  r.headers.emplace_back("Vornhold-Thumbnail", "placeholder");
  return r;
}

// Takes an integer column whether it arrives signed or unsigned. Null and other kinds give 0, so
// callers that must tell null from zero test for it first.
int64_t IntegerOf(const db::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return 0;
}

// Embedded in the page, as is the script below; the page's Content-Security-Policy allows inline
// style and script only, so moving either into a file of its own means changing that header too.
constexpr std::string_view kStyle = R"(
body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .5em}h2{font-size:1.1em;margin:1.2em 0 .4em}
table.state{border-collapse:collapse}table.state td,table.state th{padding:.15em .8em .15em 0;text-align:left;vertical-align:top}
.grid{display:flex;flex-wrap:wrap;gap:12px}
.cell{width:212px;background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px;font-size:.85em}
.cell .frame{width:200px;height:200px;display:flex;align-items:center;justify-content:center;background:#f0f0f0}
.cell img{max-width:200px;max-height:200px}
.down{color:#a00}.up{color:#070}nav{margin:1em 0}nav a{margin-right:1em}
)";

// Loads the thumbnails two at a time: the admin listener serves few connections per address.
// Each image says how it went (data-state, and its width once loaded).
constexpr std::string_view kScript = R"(
(function(){var imgs=[].slice.call(document.querySelectorAll('img[data-src]'));var i=0;
function next(){if(i>=imgs.length)return;var img=imgs[i++];
img.onload=function(){img.setAttribute('data-state','loaded');
img.setAttribute('data-natural-width',img.naturalWidth);next();};
img.onerror=function(){img.setAttribute('data-state','failed');next();};
img.src=img.getAttribute('data-src');}next();next();})();
)";

}  // namespace

std::optional<int32_t> ParseKey(std::string_view text) {
  // Eleven characters are the longest key, "-2147483648".
  if (text.empty() || text.size() > 11) return std::nullopt;
  int32_t key = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, key);
  // from_chars takes no leading space or plus sign and reports a value out of range, such as
  // 2147483648; the end test refuses trailing characters. With the two checks below, each key has
  // exactly one accepted spelling.
  if (ec != std::errc{} || at != end) return std::nullopt;
  if (text[0] == '-' && text.size() > 1 && text[1] == '0') return std::nullopt;  // "-0…"
  if (text[0] == '0' && text.size() > 1) return std::nullopt;                    // "01"
  return key;
}

Console::Console(const db::ConnectParams& database, datasnap::Authentication& authentication,
                 std::function<ConsoleState()> state, Options options)
    : pool_(database, db::ConnectionPool::Options{kIdleConnections, std::chrono::seconds(30)}),
      authentication_(authentication),
      state_(std::move(state)),
      thumbnailer_(options.thumbnails) {}

Console::~Console() = default;

// Returns nullopt for a path that is not the console's, leaving the answer to the caller. The
// routes capture the request by value because they run after this call has returned, and they
// capture `this`, so the console must outlive the replies it hands out.
std::optional<AdminReply> Console::Answer(const AdminRequest& request) {
  const std::string& path = request.path;
  std::function<AdminReply()> route;
  if (path == "/") {
    route = [this, request] { return Page(request); };
  } else if (path == "/pictures.json") {
    route = [this, request] { return Json(request); };
  } else if (path.compare(0, kPicturesPrefix.size(), kPicturesPrefix) == 0) {
    std::string_view rest = std::string_view(path).substr(kPicturesPrefix.size());
    // For "/pictures/12/thumbnail" the rest is "12/thumbnail", which is cut to "12". The strict
    // comparison demands at least one character before the suffix.
    const bool thumbnail = rest.size() > kThumbnailSuffix.size() &&
                           rest.substr(rest.size() - kThumbnailSuffix.size()) == kThumbnailSuffix;
    if (thumbnail) rest.remove_suffix(kThumbnailSuffix.size());
    const std::optional<int32_t> key = ParseKey(rest);
    route = [this, key, thumbnail] {
      // Reported from inside the route, so a client that is not logged in gets the 401 before it
      // learns anything about the key.
      if (!key) return Text(400, "The key is not a 32-bit integer");
      return thumbnail ? ThumbnailOf(*key) : Picture(*key);
    };
  } else {
    return std::nullopt;
  }
  AdminReply reply;
  // The login's hash and the database both take time: neither runs on the listener's thread.
  reply.later = [this, request, route = std::move(route)] {
    // Must come before the route: this is the one place where the login is checked for all of the
    // console's paths.
    if (std::optional<AdminReply> refused = Refusal(request)) return std::move(*refused);
    try {
      // Only database errors become a 503 here; any other exception passes on to the listener,
      // which answers 500. For a picture this covers opening the row, not the pieces, which are
      // read after this function has returned.
      return route();
    } catch (const db::Error&) {
      return Unavailable();  // the connections report what failed
    }
  };
  return reply;
}

// Returns the 401 to send, or nullopt when the request may go on. A known login is let through
// from the kept digests; any other goes through the full check and is then remembered.
std::optional<AdminReply> Console::Refusal(const AdminRequest& request) {
  if (!authentication_.enabled()) return std::nullopt;
  // The WWW-Authenticate header is what makes a browser ask for a user name and password.
  auto refuse = [] {
    AdminReply r = Text(401, "A user name and password are needed");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Vornhold\", charset=\"UTF-8\"");
    return r;
  };
  std::string user, password;
  if (!datasnap::ParseBasicCredentials(request.authorization, user, password)) return refuse();
  // Kept by a digest, not the header itself: a browser sends the login with every thumbnail,
  // and each check is a slow hash.
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest,
                     reinterpret_cast<const unsigned char*>(request.authorization.data()),
                     request.authorization.size(), nullptr, 0);
  const std::string id(reinterpret_cast<const char*>(digest), sizeof digest);
  const auto now = std::chrono::steady_clock::now();
  {
    // Held for the lookup only, so a slow check does not block other threads. Two requests with
    // the same new login may therefore both be checked, and both then write the same entry.
    std::lock_guard lock(logins_mutex_);
    auto it = logins_.find(id);
    // A hit does not extend the entry, so a login is checked anew once kLoginKept has passed since
    // it was last accepted.
    if (it != logins_.end() && it->second > now) return std::nullopt;
  }
  // A refusal is answered at once; the throttle refuses an address in back-off unchecked.
  if (!authentication_.Login(user, password, request.address, "console").ok) return refuse();
  std::lock_guard lock(logins_mutex_);
  // Expired entries are swept whenever a new login is stored, before the limit is tested, so that
  // they do not push out a live one.
  for (auto it = logins_.begin(); it != logins_.end();) {
    it = it->second <= now ? logins_.erase(it) : std::next(it);
  }
  // Drops whichever entry the container puts first, not the oldest. Its owner only pays for one
  // more full check.
  if (logins_.size() >= kMaxKeptLogins) logins_.erase(logins_.begin());
  logins_[id] = now + kLoginKept;
  return std::nullopt;
}

// Lists up to `limit` rows with keys below `before`, highest key first; without `before` it starts
// at the top.
std::vector<IndexRow> Console::Index(std::optional<int32_t> before, size_t limit) {
  std::unique_ptr<db::Connection> c = pool_.Take();
  // The query compares with a strict less-than, so the start value is one above the largest key,
  // 2147483648, which needs 64 bits. Otherwise a row with key 2147483647 would be left out.
  const int64_t below =
      before ? int64_t{*before} : int64_t{std::numeric_limits<int32_t>::max()} + 1;
  db::Table t = c->Fetch(kIndexSql, {below, static_cast<int64_t>(limit)});
  // The table already holds the rows, so the connection goes back before they are converted. If
  // the fetch throws, the connection is destroyed with `c` and does not return to the pool.
  pool_.Give(std::move(c));
  std::vector<IndexRow> rows;
  rows.reserve(t.rows.size());
  for (const std::vector<db::Value>& r : t.rows) {
    IndexRow row;
    row.key = static_cast<int32_t>(IntegerOf(r.at(0)));
    // A null picture leaves the size unset, and that is how the page and the JSON tell it from a
    // picture of zero bytes.
    if (!db::IsNull(r.at(1))) {
      row.size = static_cast<uint64_t>(IntegerOf(r.at(1)));
      const auto* head = std::get_if<std::string>(&r.at(2));
      row.type = thumbnails::TypeOf(head ? *head : std::string()).mime;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

AdminReply Console::Json(const AdminRequest& request) {
  std::optional<int32_t> before;
  if (auto v = QueryValue(request.query, "before")) {
    before = ParseKey(*v);
    if (!before) return Text(400, "before is not a 32-bit integer");
  }
  size_t limit = kPageRows;
  if (auto v = QueryValue(request.query, "limit")) {
    const char* end = v->data() + v->size();
    auto [at, ec] = std::from_chars(v->data(), end, limit);
    // Zero has to be refused: an empty result would then equal the limit, and rows.back() below
    // would read from an empty vector. A minus sign already fails in from_chars, since the type is
    // unsigned.
    if (ec != std::errc{} || at != end || limit == 0 || limit > kMaxIndexRows) {
      return Text(400, "limit is not a number from 1 to " + std::to_string(kMaxIndexRows));
    }
  }
  const std::vector<IndexRow> rows = Index(before, limit);
  std::string out = "{\"pictures\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const IndexRow& r = rows[i];
    if (i) out += ',';
    out += "{\"key\":" + std::to_string(r.key) +
           ",\"size\":" + (r.size ? std::to_string(*r.size) : "null") +
           ",\"type\":" + (r.size ? JsonString(r.type) : "null") + "}";
  }
  out += "],\"next\":";
  // A full page may have more rows behind it, so its last key is offered as the next `before`:
  // with limit 2 and keys 9 and 7, next is 7. When the rows end exactly there, the following
  // request returns an empty list.
  out += rows.size() == limit ? std::to_string(rows.back().key) : "null";
  out += "}\n";
  return {200, "application/json", std::move(out)};
}

AdminReply Console::Page(const AdminRequest& request) {
  std::optional<int32_t> before;
  if (auto v = QueryValue(request.query, "before")) {
    before = ParseKey(*v);
    if (!before) return Text(400, "before is not a 32-bit integer");
  }
  // Taken once, so that the whole page describes the same moment.
  const ConsoleState s = state_();
  std::string h;
  h.reserve(32 * 1024);
  h += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vornhold</title>"
       "<link rel=\"icon\" href=\"data:,\"><style>";
  h += kStyle;
  h += "</style></head><body><h1>Vornhold " + Escape(s.version) + "</h1>";
  h += "<h2>Server</h2><table class=\"state\">";
  h += "<tr><th>Up for</th><td>" + Duration(s.uptime) + "</td></tr>";
  for (const auto& [name, where] : s.listeners) {
    h += "<tr><th>" + Escape(name) + "</th><td>" + Escape(where) + "</td></tr>";
  }
  h += "<tr><th>Connections open</th><td>" + std::to_string(s.connections) + "</td></tr>";
  for (const ConsoleState::Calls& c : s.calls) {
    h += "<tr><th>Calls over " + Escape(c.transport) + "</th><td>" + std::to_string(c.ok) +
         " served, " + std::to_string(c.failed) + " failed</td></tr>";
  }
  // Any state but kUp is styled as down, including "not known yet".
  const bool up = s.database.state == db::Health::State::kUp;
  h += "<tr><th>Database</th><td class=\"" + std::string(up ? "up" : "down") +
       "\" id=\"database\">" + StateName(s.database.state);
  if (!s.database.reason.empty()) h += ": " + Escape(s.database.reason);
  h += "</td></tr>";
  for (const ConsoleState::Accumulators& a : s.accumulators) {
    h += "<tr><th>Upload accumulators (" + Escape(a.scope) + ")</th><td>" +
         std::to_string(a.count) + " holding " + Bytes(a.bytes) + "</td></tr>";
  }
  h += "</table><h2>Pictures</h2>";
  std::vector<IndexRow> rows;
  try {
    // Caught here rather than in Answer, so the server's state is still shown when the database
    // fails; the JSON index answers 503 in that case.
    rows = Index(before, kPageRows);
  } catch (const db::Error&) {
    h += "<p class=\"down\">The pictures cannot be read: the database is not available.</p>";
  }
  if (rows.empty())
    h += "<p id=\"empty\">No pictures" + std::string(before ? " here" : "") + ".</p>";
  h += "<div class=\"grid\">";
  for (const IndexRow& r : rows) {
    const std::string key = std::to_string(r.key);
    h += "<div class=\"cell\" data-key=\"" + key + "\"><div class=\"frame\">";
    if (r.size) {
      // The address sits in data-src, so the browser loads nothing until the script copies it to
      // src. Without the script the images stay blank.
      h += "<a href=\"/pictures/" + key + "\"><img data-src=\"/pictures/" + key +
           "/thumbnail\" alt=\"picture " + key + "\"></a>";
    } else {
      h += "<span>null</span>";
    }
    h += "</div><div>#" + key + " &middot; " + (r.size ? Bytes(*r.size) : "no picture");
    if (r.size) h += " &middot; " + Escape(r.type);
    h += "</div>";
    if (r.size) h += "<div><a download href=\"/pictures/" + key + "\">download</a></div>";
    h += "</div>";
  }
  h += "</div><nav>";
  if (before) h += "<a href=\"/\">Newest</a>";
  // Same rule as the JSON index's next: only a full page links to older rows.
  if (rows.size() == kPageRows) {
    h += "<a id=\"older\" href=\"/?before=" + std::to_string(rows.back().key) + "\">Older</a>";
  }
  h += "</nav><script>";
  h += kScript;
  h += "</script></body></html>\n";
  AdminReply r{200, "text/html; charset=utf-8", std::move(h)};
  // The page may load images from its own origin and nothing else; its style and script work only
  // because they are inline.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                         "script-src 'unsafe-inline'");
  return r;
}

namespace {

/// A picture being sent: its connection holds the row until the last piece is out.
struct PictureStream {
  PictureStream(db::ConnectionPool& p, std::unique_ptr<db::Connection> c, uint64_t n)
      : pool(p), connection(std::move(c)), length(n) {}
  // Runs when the last copy of the piece function goes, whether the body was sent in full, was cut
  // off or was not wanted, as for HEAD. The row is released first, so the next borrower does not
  // get a connection that still holds one.
  ~PictureStream() {
    connection->ReleaseHeld();
    pool.Give(std::move(connection));
  }
  // A reference, so the pool must outlive each stream.
  db::ConnectionPool& pool;
  std::unique_ptr<db::Connection> connection;
  const uint64_t length;
  // Bytes handed out so far, which is also the offset of the next read.
  uint64_t sent = 0;
};

}  // namespace

// Streams the picture instead of loading it whole: the row is held open, and the listener asks for
// one piece after another.
AdminReply Console::Picture(int32_t key) {
  std::unique_ptr<db::Connection> c = pool_.Take();
  const std::optional<uint64_t> length = c->HoldRow(kPictureSql, {int64_t{key}});
  if (!length) {
    pool_.Give(std::move(c));
    return Text(404, "No picture is stored under " + std::to_string(key));
  }
  std::string head;
  // Reads the signature apart from the stream, whose offset still starts at 0, so the body
  // includes these bytes too.
  c->ReadHeld(0, thumbnails::kSignatureBytes, head);
  const thumbnails::PictureType type = thumbnails::TypeOf(head);
  // Shared because std::function needs a copyable callable, while the connection inside has a
  // single owner.
  auto stream = std::make_shared<PictureStream>(pool_, std::move(c), *length);
  AdminReply r;
  r.content_type = std::string(type.mime);
  r.headers.emplace_back("Content-Disposition", "inline; filename=\"picture-" +
                                                    std::to_string(key) + "." +
                                                    std::string(type.extension) + "\"");
  // The browser is to keep to the declared type, and the sandbox stops scripts in a picture opened
  // as a document.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", "sandbox");
  r.length = *length;
  r.pieces = [stream](std::string& piece) {
    // With pieces of 100 bytes, a picture of 250 is read at offsets 0, 100 and 200, and the fourth
    // call returns false.
    if (stream->sent >= stream->length) return false;
    stream->connection->ReadHeld(stream->sent, kPieceBytes, piece);
    // The length has already gone out in the header, so returning false would pass a short body
    // off as complete. Throwing makes the listener close the connection, and an empty read cannot
    // loop forever.
    if (piece.empty()) throw db::Error("The picture ended early", 0);
    stream->sent += piece.size();
    return true;
  };
  return r;
}

AdminReply Console::ThumbnailOf(int32_t key) {
  std::unique_ptr<db::Connection> c = pool_.Take();
  db::Table facts = c->Fetch(kPictureFactsSql, {int64_t{key}});
  // Null is tested before the length is converted, since IntegerOf would turn it into 0.
  if (facts.rows.empty() || db::IsNull(facts.rows[0][0])) {
    pool_.Give(std::move(c));
    return Text(404, "No picture is stored under " + std::to_string(key));
  }
  const uint64_t length = static_cast<uint64_t>(IntegerOf(facts.rows[0][0]));
  const auto* head = std::get_if<std::string>(&facts.rows[0][1]);
  const auto* md5 = std::get_if<std::string>(&facts.rows[0][2]);
  const thumbnails::PictureType type = thumbnails::TypeOf(head ? *head : std::string());
  // Type and size are judged from the facts alone, so a picture that cannot have a thumbnail is
  // not fetched.
  if (!type.image) {
    pool_.Give(std::move(c));
    return Placeholder("no image");
  }
  if (length > thumbnails::Thumbnailer::kMaxSourceBytes) {
    pool_.Give(std::move(c));
    return Placeholder("too large");
  }
  // The same key may hold other bytes later: the cache knows a thumbnail by its bytes' digest.
  const std::string cache_key =
      std::to_string(key) + ":" + std::to_string(length) + ":" + (md5 ? *md5 : std::string());
  std::shared_ptr<const thumbnails::Thumbnail> t = thumbnailer_.Cached(cache_key);
  if (!t) {
    db::Table picture = c->Fetch(kPictureSql, {int64_t{key}});
    // Given back before the thumbnail is made, so that decoding does not keep a connection from
    // others.
    pool_.Give(std::move(c));
    // Checked again, because the row may have been deleted or set to null between the two queries.
    if (picture.rows.empty() || db::IsNull(picture.rows[0][0])) {
      return Text(404, "No picture is stored under " + std::to_string(key));
    }
    t = thumbnailer_.Make(cache_key, std::move(std::get<std::string>(picture.rows[0][0])));
  } else {
    pool_.Give(std::move(c));
  }
  // A failed outcome arrives as a thumbnail too, so it has to be turned into a labelled
  // placeholder before the bytes are used.
  if (t->outcome != thumbnails::Thumbnail::Outcome::kMade) {
    return Placeholder(t->outcome == thumbnails::Thumbnail::Outcome::kNotAnImage ? "no image"
                                                                                 : "refused");
  }
  // The bytes are copied, since the thumbnail is shared and const.
  AdminReply r{200, t->content_type, t->bytes};
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace server
