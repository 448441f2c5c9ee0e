/*
 * Carries out the client's commands against a server over one of two transports, and reads the
 * picture index and pictures from its admin listener. Open picks a connection that speaks the
 * binary DBX protocol or one that sends REST requests; both convert arguments and results, and
 * both throw ServerError when the server reports a failure. Their List methods extract the same
 * kind of data packet and leave its decoding to RowsOfPacket. Upload has a fixed order on either:
 * zero the server's buffer, send the pieces, then store. AdminClient keeps no connection and opens
 * one for each request.
 */
#include "cli/commands.h"

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <istream>
#include <string_view>

#include "client/dbx_client.h"
#include "client/http_client.h"
#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "datasnap/json_writer.h"
#include "datasnap/value.h"
#include "rtl/ansi_code_page.h"
#include "rtl/ascii.h"

namespace cli {
namespace {

namespace json = boost::json;
using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Value;

constexpr std::string_view kPlatformName = "DSAdmin.GetPlatformName";
constexpr std::string_view kProvider = "DataSetProvider1";

// The whole text must be one number that fits: "12x", "+5", " 5" and the empty text all give
// nullopt, as does a value beyond 64 bits.
std::optional<int64_t> ParseInteger(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

json::value VariantToJson(const rtl::OleVariant& v) {
  if (v.is_array()) {
    json::array a;
    // Byte arrays keep their data in bytes and other arrays in items, so the element type decides
    // which is read. Items may be arrays themselves, hence the recursion.
    if (v.array->element_type == rtl::varByte) {
      for (unsigned char b : v.array->bytes) a.emplace_back(b);
    } else {
      for (const rtl::OleVariant& item : v.array->items) a.push_back(VariantToJson(item));
    }
    return a;
  }
  switch (v.type) {
    case rtl::varEmpty:
    case rtl::varNull:
      return nullptr;
    case rtl::varOleStr:
      return json::string(rtl::TextToUtf8(v.text));
    case rtl::varBoolean:
      return v.integer != 0;
    case rtl::varSingle:
    case rtl::varDouble:
    case rtl::varDate:
      return v.real;
    case rtl::varCurrency:
      // Currency is an integer count of ten-thousandths: 125000 becomes 12.5.
      return static_cast<double>(v.integer) / 10000.0;
    case rtl::varUInt64:
      return v.unsigned_integer;
    // Types not named above are taken from the signed integer member; a type that keeps its value
    // elsewhere needs its own case.
    default:
      return v.integer;
  }
}

json::value ValueToJson(const Value& v) {
  if (const auto* t = std::get_if<rtl::Text>(&v)) return json::string(rtl::TextToUtf8(*t));
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* o = std::get_if<rtl::OleVariant>(&v)) return VariantToJson(*o);
  if (const auto* s = std::get_if<datasnap::Stream>(&v)) {
    json::array a;
    // The unsigned loop variable makes byte 0xFF the number 255; a signed char would give -1.
    for (unsigned char c : s->bytes) a.emplace_back(c);
    return a;
  }
  // A value of no type tested above, such as a default-made one, becomes JSON null.
  return nullptr;
}

/// An argument as the value the parameter's declared type takes.
Value ArgumentFor(const client::DbxParam& p, const std::string& arg) {
  const auto type = static_cast<DbxType>(p.type);
  auto refuse = [&](std::string_view why) -> UsageError {
    return UsageError("parameter " + p.name + ": " + std::string(why) + ", not '" + arg + "'");
  };
  // Types with an integer range are settled here, out-of-range numbers included, so the switch
  // below deals with the rest.
  if (auto range = datasnap::IntegerRange(type)) {
    auto n = ParseInteger(arg);
    if (!n || *n < range->low || *n > range->high) {
      throw refuse("an integer from " + std::to_string(range->low) + " to " +
                   std::to_string(range->high) + " is needed");
    }
    return *n;
  }
  switch (type) {
    case DbxType::kWideString:
    case DbxType::kAnsiString:
    case DbxType::kCharArray:
      return rtl::Utf8ToText(arg);
    case DbxType::kBoolean:
      if (rtl::EqualsNoCase(arg, "true") || arg == "1") return true;
      if (rtl::EqualsNoCase(arg, "false") || arg == "0") return false;
      throw refuse("true or false is needed");
    case DbxType::kVariant:
      // The text decides the variant's type: "42" goes as varInteger, "3000000000" as varInt64
      // because it exceeds 32 bits, and "4.5" as a string. Digits alone therefore cannot be passed
      // as a string variant.
      if (auto n = ParseInteger(arg)) {
        bool small = *n >= INT32_MIN && *n <= INT32_MAX;
        return rtl::OleVariant::Integer(*n, small ? rtl::varInteger : rtl::varInt64);
      }
      return rtl::OleVariant::String(rtl::Utf8ToText(arg));
    case DbxType::kBinaryBlob:
    case DbxType::kBlob:
    case DbxType::kBytes:
    case DbxType::kVarBytes:
      // The argument's bytes go as they are, without the text conversion the string types get.
      return datasnap::Stream{arg};
    default:
      throw refuse("vornhold-cli cannot pass a value of DBX type " + std::to_string(p.type));
  }
}

// An in-out parameter satisfies both this test and TakesInput; any direction other than kIn counts
// as output.
bool IsOutput(int direction) { return direction != static_cast<int>(Direction::kIn); }
bool TakesInput(int direction) {
  return direction == static_cast<int>(Direction::kIn) ||
         direction == static_cast<int>(Direction::kInOut);
}

// Runs methods over one DBX session that lasts as long as the object. The constructor sets the
// credentials before the handshake and connect, and turns an error reply into ServerError; in that
// case the destructor does not run, so no Disconnect is sent.
class TcpConnection : public Connection {
 public:
  explicit TcpConnection(const Options& o)
      : client_(
            client::TcpChannel(o.effective_port(), o.host, std::chrono::seconds(o.timeout_seconds)),
            std::chrono::seconds(o.timeout_seconds)) {
    client_.set_credentials({o.user, o.password});
    client_.Handshake();
    std::string reply = client_.Connect(kBufferKB);
    client::DbxErrorReply error;
    if (client::ParseErrorReply(reply, error))
      throw ServerError(error.name, error.code, error.message);
  }
  ~TcpConnection() override {
    // An exception leaving a destructor would end the program, so a failing disconnect is
    // swallowed here.
    try {
      client_.Disconnect();
    } catch (const std::exception&) {
      // The server went first; nothing is left to close.
    }
  }

  std::string Ping() override {
    client::DbxResult r = Check(client_.Call(kPlatformName, {}));
    if (r.values.empty()) throw std::runtime_error("GetPlatformName returned nothing");
    const auto* name = std::get_if<rtl::Text>(&r.values.back());
    if (!name) throw std::runtime_error("GetPlatformName returned no text");
    return rtl::TextToUtf8(*name);
  }

  // Pairs the arguments in order with the parameters that take input; an output-only parameter
  // gets an empty value so that values stays aligned with params. For (in A, out B, in-out C) and
  // the arguments "1" and "2", the values are 1, empty, 2, and the result lists B and C.
  std::string Call(const std::string& name, const std::vector<std::string>& args) override {
    client::DbxCommand command = Prepare(name);
    std::vector<Value> values;
    size_t next = 0;
    for (const client::DbxParam& p : command.params) {
      if (!TakesInput(p.direction)) {
        values.emplace_back();
        continue;
      }
      if (next == args.size()) throw UsageError(name + " needs " + Signature(command));
      values.push_back(ArgumentFor(p, args[next++]));
    }
    // Too many arguments are refused as too few are above, both before Execute, so a miscounted
    // call does not run the method.
    if (next < args.size()) throw UsageError(name + " takes " + Signature(command));
    client::DbxResult r = Check(client_.Execute(command, values));
    json::array result;
    for (size_t i = 0; i < command.params.size(); ++i) {
      if (!IsOutput(command.params[i].direction)) continue;
      // A value the server left out becomes null, so the later results keep their positions.
      result.push_back(i < r.values.size() ? ValueToJson(r.values[i]) : json::value(nullptr));
    }
    std::string out;
    datasnap::AppendJson(out, json::object{{"result", std::move(result)}});
    return out;
  }

  void Upload(std::istream& bytes, uint64_t total, size_t piece,
              const Progress& progress) override {
    // Preparing the three commands first means that a method the server refuses to prepare stops
    // the upload before the buffer is zeroed. The packets command is then reused for each piece.
    client::DbxCommand zero = Prepare("TServerMethods1.ZeroGlobalBuffer");
    client::DbxCommand packets = Prepare("TServerMethods1.GetstreamByPackets");
    client::DbxCommand store = Prepare("TServerMethods1.GlobalBufferToMySQL");
    Check(client_.Execute(zero, {}));
    uint64_t sent = 0;
    std::string buffer(piece, '\0');
    while (sent < total) {
      // The last read is cut to what remains: a total of 2500 in pieces of 1000 is read as 1000,
      // 1000 and 500. A piece of 0 would read nothing and end in the error below.
      bytes.read(buffer.data(),
                 static_cast<std::streamsize>(std::min<uint64_t>(piece, total - sent)));
      const size_t n = static_cast<size_t>(bytes.gcount());
      if (n == 0)
        throw std::runtime_error("the file ended after " + std::to_string(sent) + " bytes");
      // The length goes as a second argument beside the bytes, and it is the count really read,
      // which may be less than the piece.
      Check(client_.Execute(packets, {datasnap::Stream{buffer.substr(0, n)}, int64_t(n)}));
      sent += n;
      if (progress) progress(sent, total);
    }
    Check(client_.Execute(store, {}));
  }

  std::vector<ListedRow> List() override {
    const Value null{};
    client::DbxResult r = Check(client_.Call(
        "TServerMethods1.AS_GetRecords", {rtl::Utf8ToText(kProvider), int64_t{-1}, null, int64_t{0},
                                          rtl::Text(), null, rtl::OleVariant::Empty(), null}));
    if (r.values.empty()) throw std::runtime_error("AS_GetRecords returned nothing");
    // The packet is looked for in the last value, as Ping does with the platform name.
    const auto* packet = std::get_if<rtl::OleVariant>(&r.values.back());
    // The element type is checked because bytes holds the data of a byte array; an array of
    // another type would have it in items.
    if (!packet || !packet->is_array() || packet->array->element_type != rtl::varByte) {
      throw std::runtime_error("AS_GetRecords returned no data packet");
    }
    return RowsOfPacket(packet->array->bytes);
  }

 private:
  // A 1 MiB piece and its row travel as one block, so the server pulls nothing.
  static constexpr int kBufferKB = 1024 + 16;

  client::DbxCommand Prepare(std::string_view name) {
    client::DbxCommand command = client_.Prepare(name);
    if (!command.ok()) {
      throw ServerError(command.error.name, command.error.code, command.error.message);
    }
    return command;
  }
  // Hands a good result back, so a call can be wrapped in place; a call that is not wrapped would
  // let the server's error pass unnoticed.
  static client::DbxResult Check(client::DbxResult r) {
    if (!r.ok) throw ServerError(r.error.name, r.error.code, r.error.message);
    return r;
  }
  // Builds the tail of the usage messages, counting input parameters alone: "2 argument(s) (A,
  // B)", or "0 argument(s)" with no list.
  static std::string Signature(const client::DbxCommand& command) {
    std::string names;
    int count = 0;
    for (const client::DbxParam& p : command.params) {
      if (!TakesInput(p.direction)) continue;
      names += (count++ ? ", " : "") + p.name;
    }
    return std::to_string(count) + " argument(s)" + (count ? " (" + names + ")" : "");
  }

  client::DbxClient client_;
};

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with '=' for the digits
// that missing bytes would have filled. "Ma" is 0x4D6100, whose digits are 19, 22 and 4, giving
// "TWE=".
std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Without the cast, a byte of 0x80 or above could be negative and its sign bits would spoil
    // the other digits.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

/// A URL path segment: everything but the unreserved characters percent-encoded.
std::string Segment(std::string_view s) {
  // Since '/' is encoded too, an argument cannot split into two segments: "a b/c" becomes
  // "a%20b%2Fc".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Runs methods as HTTP requests. Result is for callers that read the "result" array, while Call
// goes straight to Send and returns the body untouched. Both pass through Send, which adds the
// login and the session id and picks up a new id from each answer that has one.
class RestConnection : public Connection {
 public:
  explicit RestConnection(const Options& o)
      : http_(o.effective_port(), o.host, std::chrono::seconds(o.timeout_seconds)) {
    // TLS has to be set up before Connect below opens the connection.
    if (o.tls) http_.UseTls(o.ca_file);
    // Either part is enough for a header: the name "anna" with no password is sent as "anna:".
    if (!o.user.empty() || !o.password.empty()) {
      authorization_ = "Basic " + Base64(o.user + ":" + o.password);
    }
    http_.Connect();
  }

  std::string Ping() override {
    json::value v = Result("GET", "/datasnap/rest/DSAdmin/GetPlatformName/", {});
    // Result has already made sure that "result" exists and is an array; its length and element
    // types are still to be checked.
    const json::array& result = v.at("result").as_array();
    if (result.empty() || !result[0].is_string()) {
      throw std::runtime_error("GetPlatformName returned no text");
    }
    return std::string(result[0].as_string());
  }

  std::string Call(const std::string& name, const std::vector<std::string>& args) override {
    // The first dot splits the name, so "A.B.C" means class "A" and method "B.C". A dot at either
    // end would leave an empty segment and is refused.
    const size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
      throw UsageError("a method is named CLASS.METHOD, not '" + name + "'");
    }
    std::string target = "/datasnap/rest/" + Segment(name.substr(0, dot)) + "/" +
                         Segment(name.substr(dot + 1)) + "/";
    // Arguments go as text in the order given; unlike on the TCP side, their number and types are
    // not checked here.
    for (const std::string& a : args) target += Segment(a) + "/";
    return Send("GET", target, {});
  }

  void Upload(std::istream& bytes, uint64_t total, size_t piece,
              const Progress& progress) override {
    Result("GET", "/datasnap/rest/TServerMethods1/ZeroGlobalBuffer/", {});
    uint64_t sent = 0;
    std::string buffer(piece, '\0');
    while (sent < total) {
      bytes.read(buffer.data(),
                 static_cast<std::streamsize>(std::min<uint64_t>(piece, total - sent)));
      const size_t n = static_cast<size_t>(bytes.gcount());
      if (n == 0)
        throw std::runtime_error("the file ended after " + std::to_string(sent) + " bytes");
      // The piece travels as a JSON array of byte values followed by its length: the bytes 1 and
      // 255 give {"_parameters":[[1,255],2]}.
      std::string body = R"({"_parameters":[[)";
      // A byte takes at most four characters, as in "255,", and the 64 cover the frame, so the
      // string need not grow while it is filled.
      body.reserve(n * 4 + 64);
      for (size_t i = 0; i < n; ++i) {
        if (i) body += ',';
        body += std::to_string(static_cast<unsigned char>(buffer[i]));
      }
      body += "]," + std::to_string(n) + "]}";
      // Quoted, the name is taken as it is; unquoted, POST would look for
      // "updateGetstreamByPackets".
      Result("POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22/", body);
      sent += n;
      if (progress) progress(sent, total);
    }
    Result("GET", "/datasnap/rest/TServerMethods1/GlobalBufferToMySQL/", {});
  }

  std::vector<ListedRow> List() override {
    // The path repeats the provider name, -1 and 0 of the TCP call; the nulls, the empty text and
    // the empty variant passed there have no segment here.
    json::value v = Result(
        "GET", "/datasnap/rest/TServerMethods1/AS_GetRecords/" + std::string(kProvider) + "/-1/0/",
        {});
    const json::array& result = v.at("result").as_array();
    if (result.empty() || !result.back().is_array()) {
      throw std::runtime_error("AS_GetRecords returned no data packet");
    }
    std::string packet;
    for (const json::value& b : result.back().as_array()) {
      // This undoes the byte-to-number form of JSON; to_number throws on a number outside 0 to 255
      // instead of cutting it short.
      packet += static_cast<char>(b.to_number<unsigned char>());
    }
    return RowsOfPacket(packet);
  }

 private:
  /// The answer's body; an answer other than 200 throws ServerError.
  std::string Send(std::string_view method, const std::string& target, std::string_view body) {
    client::HttpHeaders headers;
    if (!session_.empty()) headers.emplace_back("Pragma", "dssession=" + session_);
    if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    client::HttpResponse r = http_.Request(method, target, body, headers);
    // The server will not serve this connection any further, so it is closed before another
    // request can be written to it.
    if (rtl::EqualsNoCase(r.Header("Connection"), "close")) http_.Close();
    const std::string pragma = r.Header("Pragma");
    // The id runs from after "dssession=" to the next comma or the end: "dssession=12.34,x=1"
    // gives "12.34". This comes before the status check, so an error answer can renew the session
    // too.
    if (const size_t at = pragma.find("dssession="); at != std::string::npos) {
      const size_t from = at + 10;
      session_ = pragma.substr(from, pragma.find(',', from) - from);
    }
    if (r.status == 200) return std::move(r.body);
    std::string message = r.body;
    boost::system::error_code ec;
    // A JSON body with a string under "error" supplies the message; for anything else the raw body
    // set above stands.
    json::value v = json::parse(r.body, ec);
    if (!ec && v.is_object() && v.as_object().contains("error") && v.at("error").is_string()) {
      message = v.at("error").as_string().c_str();
    }
    throw ServerError("HTTP " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason),
                      0, message);
  }
  json::value Result(std::string_view method, const std::string& target, std::string_view body) {
    std::string text = Send(method, target, body);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // The order of the tests matters: as_object and at would throw on a value that the earlier
    // tests have not let through.
    if (ec || !v.is_object() || !v.as_object().contains("result") || !v.at("result").is_array()) {
      throw std::runtime_error("the server's answer is not a result: " + text.substr(0, 200));
    }
    return v;
  }

  client::HttpClient http_;
  std::string authorization_;
  /// The dssession id of the last answer, sent back as the platform's clients do.
  std::string session_;
};

}  // namespace

// Nothing is sent yet, so a wrong host or password shows at the first Fetch.
AdminClient::AdminClient(const Options& options) : options_(options) {
  if (!options.user.empty() || !options.password.empty()) {
    authorization_ = "Basic " + Base64(options.user + ":" + options.password);
  }
}

// Makes one GET with a fresh client and returns the body, or throws ServerError for a status other
// than 200.
std::string AdminClient::Fetch(const std::string& target,
                               const std::function<void(std::string_view)>& sink) {
  // The admin listener answers one request per connection.
  client::HttpClient http(options_.admin_port, options_.host,
                          std::chrono::seconds(options_.timeout_seconds));
  if (sink) http.set_body_sink(sink);
  client::HttpHeaders headers;
  if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
  client::HttpResponse r = http.Request("GET", target, {}, headers);
  if (r.status != 200) {
    std::string message = r.body;
    // Trailing line breaks are dropped so that the text fits into a message: "not found\r\n"
    // becomes "not found".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    throw ServerError(std::to_string(r.status) + " " + r.reason, 0, message);
  }
  return std::move(r.body);
}

void AdminClient::Get(const std::string& key, const std::function<void(std::string_view)>& sink) {
  // Fetch's return value is dropped, so the caller gets the picture through the sink alone.
  Fetch("/pictures/" + Segment(key), sink);
}

// Reads one page of the index. next is an output: it is set last, to the key to continue before or
// to nullopt on the final page, and a page that cannot be read throws without changing it.
std::vector<IndexedRow> AdminClient::Page(const std::string& target, std::optional<int64_t>& next) {
  const std::string body = Fetch(target);
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception&) {
    throw std::runtime_error("the index is not JSON");
  }
  std::vector<IndexedRow> rows;
  try {
    for (const json::value& p : v.at("pictures").as_array()) {
      IndexedRow row;
      row.key = p.at("key").to_number<int64_t>();
      // A null size means that the type is not read either; both then keep their defaults.
      if (!p.at("size").is_null()) {
        row.size = p.at("size").to_number<uint64_t>();
        row.type = std::string(p.at("type").as_string());
      }
      rows.push_back(std::move(row));
    }
    const json::value& n = v.at("next");
    next = n.is_null() ? std::nullopt : std::optional<int64_t>(n.to_number<int64_t>());
  } catch (const std::exception&) {
    throw std::runtime_error("the index does not list pictures");
  }
  return rows;
}

// Walks the index page by page, following the cursor from each answer: with a page of 100 and a
// next of 57, the second request ends in "limit=100&before=57". A page is parsed whole before its
// rows are handed on, but if a later page fails, the rows of the earlier ones have already reached
// the caller.
void AdminClient::List(const std::function<void(const IndexedRow&)>& each, size_t page) {
  std::optional<int64_t> next;
  std::string target = "/pictures.json?limit=" + std::to_string(page);
  for (;;) {
    for (const IndexedRow& row : Page(target, next)) each(row);
    if (!next) return;
    target = "/pictures.json?limit=" + std::to_string(page) + "&before=" + std::to_string(*next);
  }
}

std::vector<IndexedRow> AdminClient::Newest(size_t limit) {
  std::optional<int64_t> next;
  // One page is enough here, so the cursor it returns is ignored.
  return Page("/pictures.json?limit=" + std::to_string(limit), next);
}

// Both constructors connect, so a server that cannot be reached already throws here.
std::unique_ptr<Connection> Open(const Options& options) {
  if (options.transport == Transport::kRest) return std::make_unique<RestConnection>(options);
  return std::make_unique<TcpConnection>(options);
}

// Finds the columns by type and position, not by name: the first integer field of fixed size is
// the key and the first bytes field is the picture. With the fields text, integer, bytes, bytes,
// these are columns 1 and 2. Reordering the server's columns can therefore change what is listed.
std::vector<ListedRow> RowsOfPacket(std::string_view bytes) {
  dataset::DataPacket packet = dataset::ReadPacket(bytes);
  std::optional<size_t> key, picture;
  for (size_t i = 0; i < packet.fields.size(); ++i) {
    const dataset::FieldDescriptor& f = packet.fields[i];
    const bool integer =
        f.code() == dataset::field_type::kInteger || f.code() == dataset::field_type::kUnsigned;
    if (!key && integer && !f.varying()) key = i;
    if (!picture && f.code() == dataset::field_type::kBytes) picture = i;
  }
  if (!key || !picture) {
    throw std::runtime_error("the data packet has no integer key and no picture field");
  }
  // The sign must follow the field's type: four bytes of 0xFF are 4294967295 in an unsigned field
  // and -1 in a signed one.
  const bool is_unsigned = packet.fields[*key].code() == dataset::field_type::kUnsigned;
  std::vector<ListedRow> rows;
  for (const dataset::Record& record : packet.records) {
    ListedRow row;
    const dataset::Cell& k = record.cells.at(*key);
    // A record without a key or picture value still gives a row, with that member left at its
    // default.
    if (k.is_value()) {
      row.key = is_unsigned ? static_cast<int64_t>(dataset::ReadUnsigned(k.bytes()))
                            : dataset::ReadSigned(k.bytes());
    }
    const dataset::Cell& p = record.cells.at(*picture);
    if (p.is_value()) row.size = p.bytes().size();
    rows.push_back(row);
  }
  return rows;
}

}  // namespace cli
