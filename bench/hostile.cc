// Scenario 9: hostile clients. Each attack runs for a bounded time against a freshly started
// program while well-behaved clients keep calling `Hello`; the report gives the program's peak
// memory, what the well-behaved calls saw, and whether the program still answers afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clients.h"
#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_writer.h"
#include "datasnap/tcp/row_codec.h"
#include "rtl/byte_io.h"
#include "scenarios.h"
#include "support/dbx_client.h"
#include "support/http_client.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using datasnap::Value;
using testing_support::DbxClient;
using testing_support::DbxResult;
using testing_support::HttpClient;
using testing_support::HttpResponse;

/// Beyond this resident size of the program an attack is stopped: the machine is shared, and an
/// attack that gets this far has shown that nothing bounds it.
constexpr long kCeilingKb = 3L << 20;

constexpr char kRestPrefix[] = "/datasnap/rest/TServerMethods1/";
/// A method that takes one string and does nothing with it: bodies sent to it are parsed and
/// bound, and nothing is stored.
constexpr char kDiscardTarget[] = "/datasnap/rest/TServerMethods1/%22GetBytes%22/";
/// Makes an instance and stores nothing (an empty change log).
constexpr char kInstanceTarget[] = "/datasnap/rest/TServerMethods1/ApplyUpdates/";
constexpr char kTunnelTarget[] = "/datasnap/tunnel?dss=";

const std::string kHandshake(5, '\x05');
const std::string kConnect =
    R"({"method":"connect","params":[{"DriverName":"DataSnap","HostName":"127.0.0.1",)"
    R"("Port":"211","CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/",)"
    R"("BufferKBSize":"32","DSAuthenticationUser":"","DSAuthenticationPassword":""}]})";
const std::string kGetDatabase =
    R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})";

std::string Prepare(std::string_view name) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + std::string(name) +
         "\"]}";
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string MiBText(double bytes) { return Fixed(bytes / (1 << 20), bytes < (10 << 20) ? 1 : 0); }

/// Stops an attack once the program's resident memory passes kCeilingKb.
class Ceiling {
 public:
  explicit Ceiling(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (StatusKb(pid_, "VmRSS") > kCeilingKb) hit_.store(true);
        usleep(20000);
      }
    });
  }
  ~Ceiling() {
    stop_.store(true);
    thread_.join();
  }
  bool hit() const { return hit_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false}, hit_{false};
  std::thread thread_;
};

/// What an attack is given: where the program listens and until when it may go on.
struct Target {
  uint16_t tcp_port = 0;
  uint16_t http_port = 0;
  uint16_t admin_port = 0;
  Clock::time_point deadline;
  const Ceiling* ceiling = nullptr;
  bool Go() const { return Clock::now() < deadline && !ceiling->hit(); }
  /// Sleeps up to `ms`, less when the attack ends first.
  void Pause(int ms) const {
    const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(ms));
    while (Clock::now() < until && !ceiling->hit()) usleep(10000);
  }
};

/// Counts what an attacker got back, by kind ("HTTP 500: Invalid JSON format").
class Tally {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what.substr(0, 90)];
  }
  /// "a × 3; b × 1", most frequent first.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<uint64_t, std::string>> v;
    for (const auto& [k, n] : counts_) v.emplace_back(n, k);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (size_t i = 0; i < v.size() && i < 6; ++i) {
      if (i) out += "; ";
      out += v[i].second + " × " + std::to_string(v[i].first);
    }
    if (v.size() > 6) out += "; …";
    return out.empty() ? "nothing" : out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> counts_;
};

/// Markdown table cells must not hold a bar or a line break.
std::string Cell(std::string s) {
  for (char& c : s) {
    if (c == '|') c = '/';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string ShortError(const std::string& message, size_t length = 70) {
  std::string m = message;
  if (const size_t at = m.find("\r\n"); at != std::string::npos) m.resize(at);
  return m.substr(0, length);
}

std::string HttpOutcome(const HttpResponse& r) {
  std::string out = "HTTP " + std::to_string(r.status);
  if (r.status != 200) {
    // The error text of a REST failure: {"error":"..."}.
    const size_t at = r.body.find("\"error\":\"");
    if (at != std::string::npos) {
      const size_t from = at + 9;
      out += ": " + ShortError(r.body.substr(from, r.body.find('"', from) - from));
    }
  }
  return out;
}

/// A blocking TCP connection to 127.0.0.1:`port` from `source` (a loopback address of the
/// 127/8 block, so that one machine can be several clients); -1 when it fails.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    // Where the host does not route the address, the connection comes from 127.0.0.1.
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

/// True once the peer has closed `fd` (or reset it); what it sent before is read and dropped.
bool PeerClosed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// A DBX client's byte stream over a connection from a loopback address of its own (ConnectFrom).
std::unique_ptr<testing_support::DbxChannel> ChannelFrom(const char* source, uint16_t port) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  return testing_support::TcpChannelOn(fd);
}

/// Runs `threads` copies of `body` (given their index) until they all return.
void Parallel(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      try {
        body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "  attacker %d: %s\n", i, e.what());
      }
    });
  }
  for (auto& t : ts) t.join();
}

/// "[0,0,...,0,null]", "[[],[],...]" and the like: `item` repeated to about `bytes`.
std::string Repeated(std::string_view open, std::string_view item, std::string_view last,
                     std::string_view close, size_t bytes) {
  std::string s(open);
  s.reserve(bytes + 64);
  while (s.size() + item.size() + last.size() + close.size() < bytes) s += item;
  s += last;
  s += close;
  return s;
}

Value Text(std::u16string s) { return rtl::Text(std::move(s)); }

/// A TCP/IP client with AS_ApplyUpdates prepared once, as a client's proxy does (a connection
/// may hold only so many commands).
struct ApplyClient {
  DbxClient client;
  testing_support::DbxCommand apply;

  ApplyClient(uint16_t port, std::chrono::milliseconds timeout) : client(port, timeout) { Ready(); }
  /// From `source`, a loopback address of its own.
  ApplyClient(const char* source, uint16_t port, std::chrono::milliseconds timeout)
      : client(ChannelFrom(source, port), timeout) {
    Ready();
  }
  void Ready() {
    client.Start();
    apply = client.Prepare("TServerMethods1.AS_ApplyUpdates");
    if (!apply.ok()) throw std::runtime_error("prepare: " + apply.error.message);
  }
  DbxResult Apply(Value delta, int max_errors, Value owner_data) {
    return client.Execute(apply, {Text(u"DataSetProvider1"), std::move(delta), int64_t{max_errors},
                                  Value{}, std::move(owner_data), Value{}});
  }
};

std::string DbxOutcome(const DbxResult& r) {
  return r.ok ? std::string("accepted") : "refused: " + ShortError(r.error.message);
}

/// A delta of `fields` integer fields that are not the table's, `bytes` long, every cell null.
std::string NullCellsDelta(size_t fields, size_t bytes) {
  dataset::DataPacket shape;
  for (size_t i = 0; i < fields; ++i) {
    dataset::FieldDescriptor f;
    f.name = "F";
    f.name += std::to_string(i);
    f.size = 4;
    f.type = dataset::field_type::kInteger;
    shape.fields.push_back(std::move(f));
  }
  shape.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
  const size_t record_bytes = 1 + (fields * 2 + 7) / 8;
  const size_t records = std::max<size_t>(1, bytes / record_bytes);
  std::string out = dataset::WritePacketHead(shape, records);
  for (size_t r = 0; r < records; ++r) {
    dataset::RecordWriter w(out, shape.fields, dataset::record_status::kInserted);
    for (size_t i = 0; i < fields; ++i) {
      w.BeginValue();
      w.EndValue(dataset::CellState::kNull);
    }
  }
  return out;
}

std::string LittleEndian(int64_t v, size_t size) {
  std::string out;
  rtl::PutLittleEndian(out, static_cast<uint64_t>(v), size);
  return out;
}

/// The table's delta of `inserts` inserted rows and then one modify of a row nobody has.
std::string InsertsThenMissingModify(const dataset::DataPacket& table, int inserts) {
  dataset::DataPacket d;
  d.fields = table.fields;
  d.properties = table.properties;
  d.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
  const size_t key_size = d.fields.at(0).size;
  for (int i = 0; i < inserts; ++i) {
    dataset::Record r;
    r.status = dataset::record_status::kInserted;
    r.cells.push_back(dataset::Cell::Value(LittleEndian(1000000 + i, key_size)));
    r.cells.push_back(dataset::Cell::Value("x"));
    d.records.push_back(std::move(r));
  }
  dataset::Record original;
  original.status = dataset::record_status::kOriginal;
  original.cells.push_back(dataset::Cell::Value(LittleEndian(-7, key_size)));
  original.cells.push_back(dataset::Cell::Null());
  dataset::Record changed;
  changed.status = dataset::record_status::kModified;
  changed.cells.push_back(dataset::Cell::Unchanged());
  changed.cells.push_back(dataset::Cell::Value("y"));
  d.records.push_back(std::move(original));
  d.records.push_back(std::move(changed));
  return dataset::WritePacket(d);
}

/// An execute of a prepared AS_GetRecords(DataSetProvider1, Count -1), written by hand so that
/// its reply can be left unfetched.
std::string GetAllRecordsExecute(int64_t handle) {
  std::string row;
  datasnap::tcp::AppendStringField(row, "DataSetProvider1");
  datasnap::tcp::AppendIntegerField(row, -1);
  row += '\xC0';  // RecsOut
  datasnap::tcp::AppendIntegerField(row, 0);
  datasnap::tcp::AppendStringField(row, "");
  row += "\xC0\xC0\xC0";  // Params, OwnerData, the result
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
         "]},{\"data\":[" + std::to_string(row.size()) + "," + row + "]}]}";
}

/// The tunnel session id in a write's answer, {"response":[n,"id"]}; empty when there is none.
std::string TunnelId(const HttpResponse& r) {
  const size_t at = r.body.find(",\"");
  if (r.status != 200 || at == std::string::npos) return {};
  return r.body.substr(at + 2, r.body.find('"', at + 2) - at - 2);
}

// ---- The attacks ----------------------------------------------------------------------------
// Each returns what the attacker got back and sets `sent` to what it did.

std::string ParserAmplification(const Target& t, std::string& sent) {
  constexpr size_t kBytes = 1 << 20;
  const std::string zeros = Repeated("[", "0,", "null", "]", kBytes);
  const std::string arrays = Repeated("[", "[],", "[]", "]", kBytes);
  const std::string params = Repeated(R"({"_parameters":[)", "0,", "0", "]}", kBytes);
  const std::string dbx = Repeated(R"({"x":[)", "0,", "0", "]}", kBytes);
  const std::string delta = NullCellsDelta(2000, kBytes);
  std::vector<rtl::OleVariant> empties(kBytes / 4);
  const Value empty_array = rtl::OleVariant::Array(rtl::varVariant, std::move(empties));
  Tally tally;
  std::atomic<uint64_t> sent_count{0};
  // Two attackers, each going round the six inputs.
  Parallel(2, [&](int) {
    HttpClient http(t.http_port, "127.0.0.1", std::chrono::seconds(30));
    std::unique_ptr<ApplyClient> tcp;
    for (int kind = 0; t.Go(); kind = (kind + 1) % 6) {
      const char* names[] = {"REST [0,…,null]",         "REST [[],…]",
                             "REST _parameters",        "DBX {\"x\":[0,…]}",
                             "delta 2,000 null fields", "variant Empty array"};
      std::string outcome;
      try {
        if (kind < 3) {
          const std::string& body = kind == 0 ? zeros : kind == 1 ? arrays : params;
          HttpResponse r =
              http.Request("POST", kDiscardTarget, body, {{"Content-Type", "application/json"}});
          if (r.Header("Connection") == "close") http.Close();
          outcome = HttpOutcome(r);
        } else if (kind == 3) {
          DbxClient c(t.tcp_port, std::chrono::seconds(30));
          c.Handshake();
          c.Send(dbx);
          outcome = c.ServerClosed(std::chrono::seconds(20))
                        ? "connection closed"
                        : "answered: " + c.ReadMessage().substr(0, 40);
        } else {
          if (!tcp) tcp = std::make_unique<ApplyClient>(t.tcp_port, std::chrono::seconds(30));
          DbxResult r = kind == 4 ? tcp->Apply(rtl::OleVariant::ByteArray(delta), -1, Value{})
                                  : tcp->Apply(rtl::OleVariant::ByteArray(""), -1, empty_array);
          outcome = DbxOutcome(r);
        }
      } catch (const std::exception& e) {
        outcome = std::string("failed: ") + ShortError(e.what());
        http.Close();
        tcp.reset();
      }
      sent_count.fetch_add(1);
      tally.Add(std::string(names[kind]) + " → " + outcome);
    }
  });
  sent = std::to_string(sent_count.load()) +
         " inputs of 1 MiB from 2 clients, in turn: REST bodies `[0,…,null]`, `[[],…]`, "
         "`{\"_parameters\":[0,…]}`; a DBX message `{\"x\":[0,…]}`; a delta of 2,000 fields, "
         "every cell null; a variant array of 262,144 Empty";
  return tally.Text();
}

std::string InstanceExhaustion(const Target& t, std::string& sent) {
  Tally rest, tcp;
  std::atomic<uint64_t> requests{0};
  constexpr int kTcp = 200;
  std::atomic<int> connected{0};
  Parallel(9, [&](int i) {
    if (i == 8) {
      // Connections that each make an instance (prepare) and keep it.
      std::vector<std::unique_ptr<DbxClient>> held;
      for (int n = 0; n < kTcp && t.Go(); ++n) {
        try {
          auto c = std::make_unique<DbxClient>(t.tcp_port, std::chrono::seconds(10));
          c->Start();
          testing_support::DbxCommand cmd = c->Prepare("TServerMethods1.GetBytes");
          tcp.Add(cmd.ok() ? "prepared" : "prepare refused: " + ShortError(cmd.error.message));
          if (cmd.ok()) {
            held.push_back(std::move(c));
            connected.fetch_add(1);
          }
        } catch (const std::exception& e) {
          tcp.Add(std::string("connection: ") + ShortError(e.what()));
        }
      }
      while (t.Go()) t.Pause(200);
      return;
    }
    // REST requests that name no session: each opens a session and makes an instance.
    HttpClient http(t.http_port, "127.0.0.1", std::chrono::seconds(30));
    while (t.Go()) {
      try {
        HttpResponse r = http.Request("GET", kInstanceTarget);
        if (r.Header("Connection") == "close") http.Close();
        rest.Add(HttpOutcome(r));
      } catch (const std::exception& e) {
        rest.Add(std::string("failed: ") + ShortError(e.what()));
        http.Close();
      }
      requests.fetch_add(1);
    }
  });
  sent = std::to_string(requests.load()) +
         " REST requests naming no session (`ApplyUpdates`, 8 connections), each opening a "
         "session and an instance; " +
         std::to_string(kTcp) +
         " TCP connections attempted, each connecting and preparing a method (which makes its "
         "instance), kept open";
  return "REST: " + rest.Text() + ". TCP: " + tcp.Text() + " (" + std::to_string(connected.load()) +
         " held)";
}

std::string Accumulators(const Target& t, std::string& sent) {
  constexpr size_t kPiece = 8 << 20;
  DbxClient c(t.tcp_port, std::chrono::seconds(60));
  c.Start(1000);
  const std::string bytes = Payload(kPiece);
  // Text pieces come as byte arrays, one character a byte in the ANSI code page.
  const std::string text(kPiece, 'p');
  int bytes_ok = 0, text_ok = 0;
  std::string bytes_refused = "none", text_refused = "none";
  testing_support::DbxCommand packets = c.Prepare("TServerMethods1.GetstreamByPackets");
  while (t.Go()) {
    DbxResult r = c.Execute(
        packets, {Value(datasnap::Stream{bytes}), Value(static_cast<int64_t>(bytes.size()))});
    if (!r.ok) {
      bytes_refused = ShortError(r.error.message);
      break;
    }
    ++bytes_ok;
  }
  testing_support::DbxCommand build = c.Prepare("TServerMethods1.BuildGlobalString");
  while (t.Go()) {
    DbxResult r = c.Execute(build, {Value(rtl::OleVariant::ByteArray(text))});
    if (!r.ok) {
      text_refused = ShortError(r.error.message);
      break;
    }
    ++text_ok;
  }
  sent =
      "one TCP client: `GetstreamByPackets` pieces of 8 MiB until refused, then "
      "`BuildGlobalString` pieces of 8 Mi characters (a byte array each, 16 MiB as UTF-16) "
      "until refused; never stored";
  return "bytes: " + std::to_string(bytes_ok) + " pieces accepted (" +
         MiBText(double(bytes_ok) * kPiece) + " MiB), then " + bytes_refused +
         "; text: " + std::to_string(text_ok) + " pieces accepted (" +
         MiBText(double(text_ok) * kPiece * 2) + " MiB as UTF-16), then " + text_refused;
}

std::string IdleAndTrickling(const Target& t, std::string& sent) {
  constexpr int kEach = 50;
  struct Socket {
    int fd = -1;
    double closed_at = -1;  ///< seconds after the start when the server closed it
  };
  std::vector<Socket> silent(kEach), trickle(kEach);
  const auto start = Clock::now();
  int opened = 0;
  for (auto& s : silent) opened += (s.fd = ConnectFrom("127.0.0.2", t.tcp_port)) >= 0;
  for (auto& s : trickle) opened += (s.fd = ConnectFrom("127.0.0.3", t.tcp_port)) >= 0;
  // A handshake, then a connect and a prepare, one byte a second on every trickling socket.
  const std::string script = kHandshake + kConnect + Prepare("TServerMethods1.Hello");
  size_t next = 0;
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto check = [&](std::vector<Socket>& v) {
    for (auto& s : v) {
      if (s.fd >= 0 && s.closed_at < 0 && PeerClosed(s.fd)) s.closed_at = seconds();
    }
  };
  while (t.Go()) {
    for (auto& s : trickle) {
      if (s.fd >= 0 && s.closed_at < 0 && next < script.size()) {
        if (!SendAll(s.fd, std::string_view(script).substr(next, 1))) s.closed_at = seconds();
      }
    }
    ++next;
    for (int i = 0; i < 10 && t.Go(); ++i) {
      check(silent);
      check(trickle);
      t.Pause(100);
    }
  }
  auto describe = [&](const std::vector<Socket>& v) {
    int closed = 0, open = 0;
    double first = 1e9, last = 0;
    for (const auto& s : v) {
      if (s.fd < 0) continue;
      ++open;
      if (s.closed_at >= 0) {
        ++closed;
        first = std::min(first, s.closed_at);
        last = std::max(last, s.closed_at);
      }
    }
    std::string out =
        std::to_string(closed) + " of " + std::to_string(open) + " closed by the server";
    if (closed) out += ", " + Fixed(first, 1) + " to " + Fixed(last, 1) + " s after connecting";
    return out;
  };
  const std::string outcome = "silent: " + describe(silent) + "; trickling: " + describe(trickle) +
                              " (" + std::to_string(std::min(next, script.size())) +
                              " bytes sent on each in " + Fixed(seconds(), 0) + " s)";
  for (auto* v : {&silent, &trickle}) {
    for (auto& s : *v) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  sent = std::to_string(opened) + " TCP sockets: " + std::to_string(kEach) +
         " from 127.0.0.2 that connect and send nothing, " + std::to_string(kEach) +
         " from 127.0.0.3 that send a handshake, a connect and a prepare one byte a second";
  return outcome;
}

/// No attack: what the well-behaved clients see on a quiet program, the row the others are
/// read against.
std::string Quiet(const Target& t, std::string& sent) {
  sent = "nothing";
  while (t.Go()) t.Pause(100);
  return "-";
}

/// A new well-behaved TCP client from a fresh address, every 2 s: when it was first served.
class Newcomers {
 public:
  explicit Newcomers(const Target& t) : t_(t), start_(Clock::now()) {}
  void Try() {
    if (Clock::now() < next_) return;
    next_ = Clock::now() + std::chrono::seconds(2);
    ++tried_;
    try {
      TcpHelloClient(t_.tcp_port, u"h9-newcomer", std::chrono::seconds(5)).Call(u"h9-newcomer");
      ++served_;
      if (first_ < 0) first_ = std::chrono::duration<double>(Clock::now() - start_).count();
    } catch (const std::exception&) {
    }
  }
  std::string Text() const {
    std::string out =
        "new clients served: " + std::to_string(served_) + " of " + std::to_string(tried_);
    if (first_ >= 0) out += ", the first " + Fixed(first_, 0) + " s into the attack";
    return out;
  }

 private:
  const Target& t_;
  const Clock::time_point start_;
  Clock::time_point next_{};
  int tried_ = 0, served_ = 0;
  double first_ = -1;
};

/// 16 addresses each opening as many DBX connections as one address may (64), logging in and
/// then sending nothing, so that the table is full (the handshake-only sockets of H4 show the
/// login time). Meanwhile a new client tries to get in every 2 s.
std::string IdleConnections(const Target& t, std::string& sent) {
  constexpr int kAddresses = 16, kEach = 64, kHandshakeOnly = 0;
  std::vector<int> fds;
  int opened = 0;
  for (int a = 0; a < kAddresses && t.Go(); ++a) {
    const std::string from = "127.0.3." + std::to_string(10 + a);
    for (int i = 0; i < kEach; ++i) {
      const int fd = ConnectFrom(from.c_str(), t.tcp_port);
      if (fd < 0) continue;
      ++opened;
      SendAll(fd, i < kHandshakeOnly ? kHandshake : kHandshake + kConnect);
      fds.push_back(fd);
    }
  }
  Newcomers newcomers(t);
  while (t.Go()) {
    newcomers.Try();
    t.Pause(100);
  }
  int closed = 0;
  for (int fd : fds) {
    closed += PeerClosed(fd);
    ::close(fd);
  }
  sent = std::to_string(opened) + " TCP sockets from " + std::to_string(kAddresses) +
         " addresses (" + std::to_string(kEach) + " each): a handshake and a connect, then " +
         "nothing";
  return std::to_string(closed) + " of " + std::to_string(fds.size()) +
         " idle sockets closed by the server; " + newcomers.Text();
}

/// 16 sockets on the admin port, each from an address of its own, reconnecting as soon as
/// they are closed and sending nothing; a health check every 250 ms.
std::string AdminHeld(const Target& t, std::string& sent) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> connects{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 16; ++i) {
    holders.emplace_back([&, i] {
      const std::string from = "127.0.4." + std::to_string(10 + i);
      while (!done) {
        const int fd = ConnectFrom(from.c_str(), t.admin_port);
        if (fd < 0) {
          usleep(10000);
          continue;
        }
        ++connects;
        while (!done && !PeerClosed(fd)) usleep(5000);
        ::close(fd);
      }
    });
  }
  int probes = 0, answered = 0;
  std::vector<double> ms;
  while (t.Go()) {
    ++probes;
    const auto at = Clock::now();
    try {
      HttpClient c(t.admin_port, "127.0.0.1", std::chrono::seconds(5));
      answered += c.Request("GET", "/healthz").status == 200;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    } catch (const std::exception&) {
    }
    t.Pause(250);
  }
  done = true;
  for (auto& h : holders) h.join();
  std::sort(ms.begin(), ms.end());
  sent = "16 sockets on the admin port from 16 addresses, reconnecting as soon as closed (" +
         std::to_string(connects.load()) + " connections); GET /healthz every 250 ms";
  std::string out =
      "/healthz answered 200: " + std::to_string(answered) + " of " + std::to_string(probes);
  if (!ms.empty()) {
    out += ", p50 " + Fixed(ms[ms.size() / 2], 1) + " ms, max " + Fixed(ms.back(), 1) + " ms";
  }
  return out;
}

std::string DeltaUndo(const Target& t, const dataset::DataPacket& table, std::string& sent) {
  constexpr int kInserts = 10000;
  const std::string delta = InsertsThenMissingModify(table, kInserts);
  Tally tally;
  std::atomic<uint64_t> deltas{0};
  std::atomic<long> longest_ms{0};
  Parallel(2, [&](int) {
    std::unique_ptr<ApplyClient> c;
    while (t.Go()) {
      const auto t0 = Clock::now();
      try {
        if (!c) c = std::make_unique<ApplyClient>(t.tcp_port, std::chrono::seconds(120));
        DbxResult r = c->Apply(rtl::OleVariant::ByteArray(delta), 0, Value{});
        if (r.ok) {
          tally.Add("answered, ErrorCount " + std::to_string(std::get<int64_t>(r.values.at(3))));
        } else {
          tally.Add(DbxOutcome(r));
        }
      } catch (const std::exception& e) {
        tally.Add(std::string("failed: ") + ShortError(e.what()));
        c.reset();
      }
      const long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      long seen = longest_ms.load();
      while (ms > seen && !longest_ms.compare_exchange_weak(seen, ms)) {
      }
      deltas.fetch_add(1);
    }
  });
  sent = std::to_string(deltas.load()) + " `AS_ApplyUpdates` from 2 TCP clients, each a delta of " +
         "10,000 inserts and then a modify that locates nothing, MaxErrors 0 (" +
         MiBText(double(delta.size())) + " MiB)";
  return tally.Text() + "; the longest call " + Fixed(longest_ms.load() / 1000.0, 2) + " s";
}

std::string TunnelFlood(const Target& t, std::string& sent) {
  constexpr size_t kBody = 4 << 20;
  std::string flood;
  while (flood.size() + kGetDatabase.size() <= kBody) flood += kGetDatabase;
  Tally writes, opens;
  std::atomic<uint64_t> posted{0}, sessions{0};
  Parallel(2, [&](int i) {
    HttpClient http(t.http_port, "127.0.0.1", std::chrono::seconds(30));
    auto post = [&](const std::string& id, std::string_view body) {
      HttpResponse r = http.Request("POST", kTunnelTarget + id, body);
      if (r.Header("Connection") == "close") http.Close();
      return r;
    };
    if (i == 0) {
      // One session, fed GetDatabase executes whose replies are never read.
      std::string id;
      while (t.Go()) {
        try {
          if (id.empty()) {
            id = TunnelId(post("0", kHandshake + kConnect));
            if (id.empty()) {
              writes.Add("session refused");
              t.Pause(500);
              continue;
            }
          }
          HttpResponse r = post(id, flood);
          writes.Add(HttpOutcome(r));
          if (r.status == 200) posted.fetch_add(flood.size());
        } catch (const std::exception& e) {
          writes.Add(std::string("failed: ") + ShortError(e.what()));
          http.Close();
        }
      }
      return;
    }
    // Many sessions from the one address, each connecting and preparing (an instance each).
    const std::string open = kHandshake + kConnect + Prepare("TServerMethods1.GetBytes");
    for (int n = 0; n < 2000 && t.Go(); ++n) {
      try {
        HttpResponse r = post("0", open);
        opens.Add(HttpOutcome(r));
        sessions.fetch_add(r.status == 200);
      } catch (const std::exception& e) {
        opens.Add(std::string("failed: ") + ShortError(e.what()));
        http.Close();
      }
    }
  });
  sent = "one tunnel session fed " + MiBText(double(posted.load())) +
         " MiB of `GetDatabase` executes in 4 MiB POSTs, its replies never read; " +
         "tunnel sessions opened from the same address, each with a connect and a prepare: " +
         std::to_string(sessions.load()) + " answered 200";
  return "flood: " + writes.Text() + ". Opens: " + opens.Text();
}

std::string UnfetchedReplies(const Target& t, long long table_bytes, std::string& sent) {
  constexpr int kConnections = 2, kHandles = 300;
  Tally prepares, executes;
  std::atomic<uint64_t> held{0};
  Parallel(kConnections, [&](int) {
    DbxClient c(t.tcp_port, std::chrono::seconds(120));
    c.Start();
    std::vector<int64_t> handles;
    for (int n = 0; n < kHandles && t.Go(); ++n) {
      testing_support::DbxCommand cmd = c.Prepare("TServerMethods1.AS_GetRecords");
      prepares.Add(cmd.ok() ? "prepared" : "refused: " + ShortError(cmd.error.message));
      if (cmd.ok()) handles.push_back(cmd.handle);
    }
    for (int64_t h : handles) {
      if (!t.Go()) break;
      c.Send(GetAllRecordsExecute(h));
      const std::string reply = c.ReadMessage();
      testing_support::DbxErrorReply error;
      if (testing_support::ParseErrorReply(reply, error)) {
        executes.Add("refused: " + ShortError(error.message));
      } else {
        executes.Add("reply left unfetched");
        held.fetch_add(1);
      }
    }
    while (t.Go()) t.Pause(200);
  });
  sent = std::to_string(kConnections) + " TCP clients on a table of " +
         MiBText(double(table_bytes)) + " MiB: each prepares " + std::to_string(kHandles) +
         " `AS_GetRecords` handles, then executes them with Count -1 and never fetches the rest";
  return "prepares: " + prepares.Text() + ". Executes: " + executes.Text();
}

std::string HeaderOnlyBodies(const Target& t, std::string& sent) {
  constexpr int kConnections = 100;
  constexpr size_t kDeclared = (size_t{64} << 20) - 1024;
  constexpr size_t kChunk = 1 << 20;
  const std::string head = "POST " + std::string(kDiscardTarget) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  const std::string chunk(kChunk, ' ');
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ConnectFrom(nullptr, t.http_port);
    if (fd >= 0 && SendAll(fd, head)) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  const size_t opened = fds.size();
  // Headers alone for a while, then the bodies' bytes, a MiB per connection in turn; never all.
  t.Pause(3000);
  size_t delivered = 0;
  // A connection the server closed, or one it stopped reading (a send that waits 5 s), is
  // given no more bytes.
  std::vector<bool> closed(fds.size(), false), stalled(fds.size(), false);
  for (size_t round = 0; round + 1 < kDeclared / kChunk && t.Go(); ++round) {
    for (size_t i = 0; i < fds.size() && t.Go(); ++i) {
      if (closed[i] || stalled[i]) continue;
      if (PeerClosed(fds[i])) {
        closed[i] = true;
      } else if (!SendAll(fds[i], chunk)) {
        (PeerClosed(fds[i]) ? closed : stalled)[i] = true;
      } else {
        delivered += kChunk;
      }
    }
  }
  while (t.Go()) t.Pause(200);
  size_t closed_count = 0, stalled_count = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!closed[i] && PeerClosed(fds[i])) closed[i] = true;
    closed_count += closed[i];
    stalled_count += stalled[i] && !closed[i];
    ::close(fds[i]);
  }
  sent = std::to_string(opened) + " HTTP connections, each a request header announcing " +
         "Content-Length " + MiBText(double(kDeclared)) +
         " MiB; after 3 s their bodies' bytes, 1 MiB per connection in turn, never complete";
  return MiBText(double(delivered)) + " MiB of body written to the sockets; " +
         std::to_string(closed_count) + " of " + std::to_string(opened) +
         " connections closed by the server, " + std::to_string(stalled_count) +
         " no longer read from";
}

/// What the README says the program holds beyond tcp_max_buffered_total_bytes when TCP/IP
/// clients fill it: see "Sizing the memory" there.
constexpr long kTcpBeyondCeilingMib = 64;

std::string Base64(std::string_view in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

/// p50 and the largest of `ms`, as "p50 12 ms, max 40 ms".
std::string Spread(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  return "p50 " + Fixed(ms[ms.size() / 2], 0) + " ms, max " + Fixed(ms.back(), 0) + " ms";
}

/// The polite login of the programs started with a users file (see Bench::Hostile).
const testing_support::Credentials kPoliteLogin{"polite", "polite-password"};

/// Reads what the server answers on `fd` within `wait_ms`, until it closes; what came.
std::string Answer(int fd, int wait_ms) {
  std::string got;
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("}]}") != std::string::npos || got.find("\"error\"") != std::string::npos) break;
  }
  return got;
}

/// 64 clients from 4 addresses guessing the password as fast as their answers come, each
/// guess on a new connection; meanwhile a client from 127.0.0.1 logs in with the right one
/// every 500 ms and calls Hello. Its logins are timed before the flood too.
std::string LoginFlood(const Target& t, std::string& sent) {
  auto polite_login = [&](std::vector<double>& ms, int n) {
    const auto at = Clock::now();
    try {
      TcpHelloClient(t.tcp_port, u"h9-login-" + std::u16string(1, u'a' + n % 26),
                     std::chrono::seconds(30), &kPoliteLogin)
          .Call();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<double> quiet, flooded;
  int quiet_failed = 0, flooded_failed = 0, flooded_tried = 0;
  // After the well-behaved clients' own logins (from the same address, which may have only so
  // many checks running at once).
  t.Pause(2000);
  for (int n = 0; n < 5; ++n) quiet_failed += !polite_login(quiet, n);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> guesses{0}, refused{0}, cut{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 64; ++i) {
    guessers.emplace_back([&, i] {
      const std::string from = "127.0.5." + std::to_string(10 + i % 4);
      for (uint64_t n = 0; !done; ++n) {
        const int fd = ConnectFrom(from.c_str(), t.tcp_port);
        if (fd < 0) {
          usleep(10000);
          continue;
        }
        const std::string connect =
            R"({"method":"connect","params":[{"DriverName":"DataSnap","BufferKBSize":"32",)"
            R"("DSAuthenticationUser":"polite","DSAuthenticationPassword":"guess-)" +
            std::to_string(i) + "-" + std::to_string(n) + "\"}]}";
        if (SendAll(fd, kHandshake + connect)) {
          ++guesses;
          const std::string answer = Answer(fd, 30000);
          (answer.find("rejected") != std::string::npos ? refused : cut).fetch_add(1);
        }
        ::close(fd);
      }
    });
  }
  int n = 0;
  while (t.Go()) {
    ++flooded_tried;
    flooded_failed += !polite_login(flooded, n++);
    t.Pause(500);
  }
  done = true;
  for (auto& g : guessers) g.join();
  sent = std::to_string(guesses.load()) +
         " wrong-password logins from 64 TCP clients on 4 addresses, each on a new connection "
         "as soon as the last was answered; a right login from 127.0.0.1 every 500 ms";
  return "guesses: refused × " + std::to_string(refused.load()) + ", closed or unanswered × " +
         std::to_string(cut.load()) + ". Right logins (connect, login, Hello): quiet " +
         Spread(quiet) + (quiet_failed ? ", " + std::to_string(quiet_failed) + " failed" : "") +
         "; during the flood " + std::to_string(flooded_tried - flooded_failed) + " of " +
         std::to_string(flooded_tried) + " served, " + Spread(flooded);
}

/// The TCP/IP ceiling (the program runs with 512 MiB): 24 connections from 24 addresses each
/// sending a 60 MiB message as fast as the program reads it and stopping 1 MiB short; one that
/// is refused tries again a second later. Beside them 4 clients, each from an address of its
/// own, send 16 MiB deltas without pause, each charged 16 times its bytes.
std::string CeilingFill(const Target& t, std::string& sent) {
  constexpr int kHolders = 24, kDeltas = 4;
  constexpr size_t kMessage = size_t{60} << 20, kChunk = size_t{1} << 20;
  const std::string head =
      R"({"method":"execute","params":[{"handle":[1]},{"data":[)" + std::to_string(kMessage) + ",";
  const std::string chunk(kChunk, 'x');
  std::atomic<uint64_t> held{0}, refused_text{0}, closed{0}, attempts{0};
  std::atomic<int> holding{0}, most_holding{0};
  Tally deltas;
  const std::string delta = NullCellsDelta(16, size_t{16} << 20);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&, i] {
      const std::string from = "127.0.6." + std::to_string(10 + i);
      while (t.Go()) {
        const int fd = ConnectFrom(from.c_str(), t.tcp_port);
        if (fd < 0) {
          t.Pause(1000);
          continue;
        }
        ++attempts;
        bool ok = SendAll(fd, kHandshake + kConnect + head);
        for (size_t at = 0; ok && at + 2 * kChunk <= kMessage && t.Go(); at += kChunk) {
          ok = SendAll(fd, chunk);
        }
        if (ok && t.Go()) {
          ++held;
          const int now = ++holding;
          int seen = most_holding.load();
          while (now > seen && !most_holding.compare_exchange_weak(seen, now)) {
          }
          while (t.Go() && !PeerClosed(fd)) t.Pause(200);
          --holding;
        } else if (t.Go()) {
          const std::string answer = Answer(fd, 1000);
          (answer.find("holds as much") != std::string::npos ? refused_text : closed).fetch_add(1);
        }
        ::close(fd);
        t.Pause(1000);
      }
    });
  }
  for (int i = 0; i < kDeltas; ++i) {
    threads.emplace_back([&, i] {
      // From addresses of their own, as an attacker's would be: a pause of the address of a
      // refused delta is not to fall on the polite clients of 127.0.0.1.
      const std::string from = "127.0.6." + std::to_string(100 + i);
      std::unique_ptr<ApplyClient> c;
      while (t.Go()) {
        try {
          if (!c) {
            c = std::make_unique<ApplyClient>(from.c_str(), t.tcp_port, std::chrono::seconds(60));
          }
          deltas.Add(DbxOutcome(c->Apply(rtl::OleVariant::ByteArray(delta), 0, Value{})));
        } catch (const std::exception& e) {
          deltas.Add(std::string("connection ended: ") + ShortError(e.what(), 40));
          c.reset();
          t.Pause(200);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  sent = std::to_string(attempts.load()) + " connections from " + std::to_string(kHolders) +
         " addresses, each sending a 60 MiB message and holding it 1 MiB short (again 1 s after "
         "a refusal); 4 clients on 4 other addresses sending 16 MiB deltas without pause; "
         "`tcp_max_buffered_total_bytes` 512 MiB";
  return "messages held to the end: " + std::to_string(held.load()) + " (at most " +
         std::to_string(most_holding.load()) + " at once); refused with the error × " +
         std::to_string(refused_text.load()) + ", closed without it × " +
         std::to_string(closed.load()) + ". Deltas: " + deltas.Text();
}

/// 8 HTTP connections each announcing a 64 MiB body and sending it a byte every 3 s; meanwhile
/// a POST with a small body every 250 ms (the tunnel writes by POST).
std::string SlowBodies(const Target& t, std::string& sent) {
  constexpr int kSlow = 8;
  const std::string head = "POST " + std::string(kDiscardTarget) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(64 << 20) + "\r\n\r\n";
  struct Slow {
    int fd = -1;
    double closed_at = -1;
  };
  std::vector<Slow> slow(kSlow);
  const auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (int i = 0; i < kSlow; ++i) {
    slow[i].fd = ConnectFrom(("127.0.7." + std::to_string(10 + i)).c_str(), t.http_port);
    if (slow[i].fd >= 0 && !SendAll(slow[i].fd, head)) slow[i].closed_at = 0;
  }
  std::vector<double> ms;
  int posts = 0, answered = 0;
  auto next_byte = Clock::now() + std::chrono::seconds(3);
  HttpClient polite(t.http_port, "127.0.0.1", std::chrono::seconds(10));
  while (t.Go()) {
    if (Clock::now() >= next_byte) {
      next_byte += std::chrono::seconds(3);
      for (auto& s : slow) {
        if (s.fd >= 0 && s.closed_at < 0 && (PeerClosed(s.fd) || !SendAll(s.fd, "["))) {
          s.closed_at = seconds();
        }
      }
    }
    ++posts;
    const auto at = Clock::now();
    try {
      HttpResponse r = polite.Request("POST", kDiscardTarget, R"({"_parameters":["a short body"]})",
                                      {{"Content-Type", "application/json"}});
      if (r.status == 200) {
        ++answered;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
      }
      if (r.Header("Connection") == "close") polite.Close();
    } catch (const std::exception&) {
      polite.Close();
    }
    t.Pause(250);
  }
  int ended = 0;
  double last = 0;
  for (auto& s : slow) {
    if (s.fd < 0) continue;
    if (s.closed_at < 0 && PeerClosed(s.fd)) s.closed_at = seconds();
    if (s.closed_at >= 0) {
      ++ended;
      last = std::max(last, s.closed_at);
    }
    ::close(s.fd);
  }
  sent = std::to_string(kSlow) +
         " HTTP connections from 8 addresses, each announcing a 64 MiB body and sending a byte "
         "every 3 s; a POST of a short body every 250 ms";
  return "slow bodies ended by the server: " + std::to_string(ended) + " of " +
         std::to_string(kSlow) + (ended ? " (the last " + Fixed(last, 0) + " s in)" : "") +
         "; short POSTs answered 200: " + std::to_string(answered) + " of " +
         std::to_string(posts) + ", " + Spread(ms);
}

}  // namespace

void Bench::Hostile() {
  // Well-behaved clients: 2 TCP connections calling Hello, 4 REST connections calling
  // Hello/<text>, each call with a text of its own, so that the table shows which call stored
  // which row.
  struct Calls {
    std::mutex mu;
    std::vector<std::string> acknowledged, failed;
  };
  auto calls = std::make_shared<Calls>();
  std::atomic<uint64_t> serial{0};
  auto text_for = [&](int attack, int worker) {
    return "h9-" + std::to_string(attack) + "-" + std::to_string(worker) + "-" +
           std::to_string(serial.fetch_add(1));
  };

  TruncateTable(*admin_);
  // The table's fields, for the deltas of H5.
  dataset::DataPacket table;

  using AttackFn = std::function<std::string(const Target&, std::string&)>;
  struct Plan {
    const char* name;
    double seconds;
    AttackFn run;
    std::function<void()> before, after;
    /// Lines added to the program's settings for this attack.
    std::string settings = {};
    /// The program has a users file, and the well-behaved clients log in (kPoliteLogin).
    bool users = false;
    /// What the program may grow by during the attack, as its settings and the README state it
    /// (0: not stated).
    long stated_mib = 0;
  };
  long long big_table_bytes = 0;
  constexpr int kBigRows = 16;
  constexpr size_t kBigRowBytes = 4 << 20;
  const std::vector<Plan> plans = {
      {"H1 parser amplification", 30, ParserAmplification, nullptr, nullptr},
      {"H2 instance exhaustion", 30, InstanceExhaustion, nullptr, nullptr},
      {"H3 accumulators", 30, Accumulators, nullptr, nullptr},
      // Long enough at full scale to pass the 60 s a message may take.
      {"H4 idle and trickling TCP sockets", 70, IdleAndTrickling, nullptr, nullptr},
      {"H5 delta undo", 30,
       [&](const Target& t, std::string& sent) { return DeltaUndo(t, table, sent); },
       [&] {
         DbxClient c(tcp_port_);
         c.Start();
         DbxResult r = c.Call("TServerMethods1.AS_GetRecords",
                              {Text(u"DataSetProvider1"), int64_t{0}, Value{}, int64_t{0},
                               Text(u""), Value{}, rtl::OleVariant::Empty(), Value{}});
         if (!r.ok) throw std::runtime_error("AS_GetRecords: " + r.error.message);
         table = dataset::ReadPacket(std::get<rtl::OleVariant>(r.values.at(7)).array->bytes);
       },
       nullptr},
      {"H6 tunnel flood", 30, TunnelFlood, nullptr, nullptr},
      {"H7 TCP per-connection state", 30,
       [&](const Target& t, std::string& sent) {
         return UnfetchedReplies(t, big_table_bytes, sent);
       },
       [&] {
         // Rows under negative keys, which no storing call's key choice looks at.
         const long long needed = static_cast<long long>(kBigRowBytes) + (1 << 20);
         if (admin_->Scalar("SELECT @@GLOBAL.max_allowed_packet") < needed) {
           admin_->Query("SET GLOBAL max_allowed_packet = " + std::to_string(needed));
         }
         DbConn fill(db_);
         fill.Query(
             "INSERT INTO `pictures` (`Primary_key`, `Picture`) SELECT -`seq`, "
             "REPEAT(CHAR(`seq` % 256), " +
             std::to_string(kBigRowBytes) + ") FROM `seq_1_to_" + std::to_string(kBigRows) + "`");
         big_table_bytes =
             admin_->Scalar("SELECT COALESCE(SUM(LENGTH(`Picture`)), 0) FROM `pictures`");
       },
       [&] { admin_->Query("DELETE FROM `pictures` WHERE `Primary_key` < 0"); }},
      {"M7 header-only HTTP requests", 30, HeaderOnlyBodies, nullptr, nullptr},
      {"quiet: no attack", 20, Quiet, nullptr, nullptr},
      // Long enough at full scale to pass the 60 s after which an idle connection gives way.
      {"N3 idle DBX connections fill the table", 110, IdleConnections, nullptr, nullptr},
      {"N6 admin port held by silent sockets", 20, AdminHeld, nullptr, nullptr},
      // The password checks at once (one per core, at most 3 by default) take 64 MiB each.
      {"N4 login flood", 30, LoginFlood, nullptr, nullptr, "", true, 256},
      // The ceiling, and what the README says the program may hold beside it.
      {"N2 TCP/IP connections mid-message and large deltas", 40, CeilingFill, nullptr, nullptr,
       "[limits]\ntcp_max_buffered_total_bytes = 536870912\n", false,
       512 + static_cast<long>(kTcpBeyondCeilingMib)},
      {"N5 slow HTTP bodies", 40, SlowBodies, nullptr, nullptr},
  };

  // VORNHOLD_BENCH_ATTACKS="quiet,N3": only the attacks whose names start so (all by default).
  const char* only = std::getenv("VORNHOLD_BENCH_ATTACKS");
  auto chosen = [only](const std::string& name) {
    if (!only || !*only) return true;
    std::istringstream list(only);
    for (std::string prefix; std::getline(list, prefix, ',');) {
      if (!prefix.empty() && name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // The users file of the attacks that need one: the polite login, written by the program's
  // own --add-user.
  std::string users_file;
  auto PoliteUsersFile = [&] {
    if (!users_file.empty()) return users_file;
    const std::string conf = setup_.work + "/add-user.conf";
    std::ofstream(conf) << "[auth]\nusers_file = " << setup_.work << "/users\n";
    ::chmod(conf.c_str(), 0600);
    std::ofstream(setup_.work + "/polite-password") << kPoliteLogin.password << "\n";
    const std::string command = "VORNHOLD_SETTINGS='" + conf + "' QT_QPA_PLATFORM=offscreen '" +
                                setup_.program + "' --add-user " + kPoliteLogin.user + " < '" +
                                setup_.work + "/polite-password' > '" + setup_.work +
                                "/add-user.log' 2>&1";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("--add-user failed; see " + setup_.work + "/add-user.log");
    }
    users_file = setup_.work + "/users";
    return users_file;
  };
  for (size_t n = 0; n < plans.size(); ++n) {
    const Plan& plan = plans[n];
    if (!chosen(plan.name)) continue;
    std::fprintf(stderr, "  %s\n", plan.name);
    HostileRow row;
    row.attack = plan.name;
    // Every attack meets a fresh program, so that no attack's leftovers (sessions, instances,
    // filled accumulators, heap) count against the next.
    if (program_->Alive()) {
      const int code = program_->Stop(SIGTERM, std::chrono::seconds(30));
      if (code != 0) {
        hostile_notes_.push_back("The program's exit code after SIGTERM before \"" + row.attack +
                                 "\" was " + std::to_string(code) + " (0 expected).");
      }
    }
    std::string settings = plan.settings;
    if (plan.users) settings += "[auth]\nusers_file = " + PoliteUsersFile() + "\n";
    StartProgram(settings);
    const pid_t pid = program_->pid();
    try {
      if (plan.before) plan.before();
    } catch (const std::exception& e) {
      row.outcome = std::string("not run: ") + e.what();
      hostile_.push_back(row);
      continue;
    }

    const auto duration = Time(plan.seconds);
    const int attack_index = static_cast<int>(n + 1);
    const testing_support::Credentials* login = plan.users ? &kPoliteLogin : nullptr;
    const std::string authorization =
        plan.users ? "Basic " + Base64(kPoliteLogin.user + ":" + kPoliteLogin.password) : "";
    Stats load;
    std::thread load_thread([&] {
      load = RunLoad(6, Limits{1000000, 0, duration}, [&](int i) -> Operation {
        const std::chrono::seconds timeout(30);
        auto record = [calls](const std::string& text, bool ok) {
          std::lock_guard lock(calls->mu);
          (ok ? calls->acknowledged : calls->failed).push_back(text);
        };
        if (i < 2) {
          auto client = std::make_shared<TcpHelloClient>(tcp_port_, u"", timeout, login);
          return [client, record, i, attack_index, &text_for] {
            const std::string text = text_for(attack_index, i);
            try {
              client->Call(std::u16string(text.begin(), text.end()));
            } catch (...) {
              record(text, false);
              throw;
            }
            record(text, true);
          };
        }
        auto client = std::make_shared<RestClient>(http_port_, timeout, authorization);
        return [client, record, i, attack_index, &text_for] {
          const std::string text = text_for(attack_index, i);
          try {
            client->Get(std::string(kRestPrefix) + "Hello/" + text);
          } catch (...) {
            record(text, false);
            throw;
          }
          record(text, true);
        };
      });
    });
    // The well-behaved clients connect first; then the attack and their calls start together.
    usleep(300000);
    row.rss_before_kb = StatusKb(pid, "VmRSS");
    {
      PeakMemory peak(pid);
      Ceiling ceiling(pid);
      Target target{tcp_port_, http_port_, admin_port_, Clock::now() + duration, &ceiling};
      try {
        row.outcome = plan.run(target, row.sent);
      } catch (const std::exception& e) {
        row.outcome = std::string("the attacker stopped: ") + e.what();
      }
      load_thread.join();
      row.peak_kb = peak.Peak();
      row.ceiling = ceiling.hit();
    }
    row.rss_after_kb = StatusKb(pid, "VmRSS");
    row.stated_kb = plan.stated_mib * 1024;
    row.calls = load;
    for (uint32_t us : load.latencies_us) row.max_us = std::max<double>(row.max_us, us);

    // Afterwards: alive, and answering a new client on each transport.
    row.alive = program_->Alive();
    if (row.alive) {
      std::string problems;
      const std::string tcp_text = text_for(attack_index, 90),
                        rest_text = text_for(attack_index, 91);
      try {
        TcpHelloClient(tcp_port_, std::u16string(tcp_text.begin(), tcp_text.end()),
                       std::chrono::seconds(30), login)
            .Call();
        std::lock_guard lock(calls->mu);
        calls->acknowledged.push_back(tcp_text);
      } catch (const std::exception& e) {
        std::lock_guard lock(calls->mu);
        calls->failed.push_back(tcp_text);
        problems += std::string("TCP: ") + ShortError(e.what(), 140);
      }
      try {
        RestClient(http_port_, std::chrono::seconds(30), authorization)
            .Get(std::string(kRestPrefix) + "Hello/" + rest_text);
        std::lock_guard lock(calls->mu);
        calls->acknowledged.push_back(rest_text);
      } catch (const std::exception& e) {
        std::lock_guard lock(calls->mu);
        calls->failed.push_back(rest_text);
        problems +=
            (problems.empty() ? "" : "; ") + std::string("REST: ") + ShortError(e.what(), 140);
      }
      row.answering = problems.empty() ? "yes" : "no (" + problems + ")";
    } else {
      row.answering =
          "no: the program ended (exit " + std::to_string(program_->exit_status()) + ")";
      hostile_notes_.push_back("The program ended during \"" + row.attack + "\" (exit " +
                               std::to_string(program_->exit_status()) + "); see " + setup_.work);
    }
    try {
      if (plan.after) plan.after();
    } catch (const std::exception& e) {
      hostile_notes_.push_back("Cleaning up after \"" + row.attack + "\" failed: " + e.what());
    }
    LogStats(row.attack, row.calls);
    std::fprintf(stderr, "    peak %ld kB, after %ld kB, %s\n    %s\n", row.peak_kb,
                 row.rss_after_kb, row.answering.c_str(), row.outcome.c_str());
    hostile_.push_back(std::move(row));
    CheckProgram(plan.name);
  }

  // Every acknowledged Hello must have left its row exactly once.
  std::map<std::string, long long> stored;
  admin_->ForEach("SELECT `Picture` FROM `pictures`",
                  [&](std::string_view picture) { ++stored[std::string(picture)]; });
  HostileCheck& check = hostile_check_;
  check.done = true;
  std::lock_guard lock(calls->mu);
  check.acknowledged = calls->acknowledged.size();
  for (const auto& text : calls->acknowledged) {
    const long long n = stored.count(text) ? stored[text] : 0;
    if (n == 1) ++check.present_once;
    if (n == 0) ++check.missing;
    if (n > 1) ++check.doubled;
  }
  check.failed = calls->failed.size();
  for (const auto& text : calls->failed) check.failed_stored += stored.count(text) ? 1 : 0;
  check.rows = 0;
  for (const auto& [text, n] : stored) check.rows += n;
}

std::string Bench::HostileSection() const {
  std::ostringstream o;
  auto mib = [](long kb) { return kb > 0 ? Fixed(kb / 1024.0, 0) : std::string("n/a"); };
  auto ms = [](double us) { return Fixed(us / 1000.0, us < 10000 ? 2 : 0); };
  o << "## Hostile clients (scenario 9)\n\n";
  o << "Each attack ran for its time against a freshly started program while 2 TCP connections "
       "called `Hello` and 4 REST connections called `Hello/<text>`; memory is the program's "
       "VmRSS before the attack, its VmHWM during it (reset at its start) and its VmRSS right "
       "after. An attack is stopped early when the program's resident memory passes "
    << Fixed(kCeilingKb / 1048576.0, 0) << " GiB (marked ⚠)"
    << (setup_.scale != 1 ? "; this run was at scale " + Fixed(setup_.scale, 2) : std::string())
    << ".\n\n";
  // The quiet row is what the others are read against: the well-behaved clients' p99 without
  // an attack, in the same run.
  double quiet_p99 = 0;
  for (const auto& r : hostile_) {
    if (r.attack.rfind("quiet", 0) == 0) quiet_p99 = r.calls.p99_us;
  }
  o << "The p99 ratio is the well-behaved calls' p99 against the quiet row's (target: at most "
       "2); where the settings state how much the program may grow by, the growth (peak less "
       "before) is set against it.\n\n";
  o << "| attack | what the attacker did | what it got back | program MiB: before / peak / "
       "after | growth / stated MiB | well-behaved calls ok / failed | p50 / p99 / max ms | "
       "p99 ÷ quiet p99 | alive and answering afterwards |\n";
  o << "|---|---|---|---:|---:|---:|---:|---:|---|\n";
  for (const auto& r : hostile_) {
    const std::string growth =
        r.peak_kb > 0 && r.rss_before_kb > 0 ? mib(r.peak_kb - r.rss_before_kb) : "n/a";
    o << "| " << r.attack << " | " << Cell(r.sent) << " | " << Cell(r.outcome) << " | "
      << mib(r.rss_before_kb) << " / " << (r.ceiling ? "⚠ " : "") << mib(r.peak_kb) << " / "
      << mib(r.rss_after_kb) << " | " << growth << " / "
      << (r.stated_kb > 0 ? mib(r.stated_kb) : std::string("–")) << " | " << r.calls.ops << " / "
      << r.calls.errors << " | " << ms(r.calls.p50_us) << " / " << ms(r.calls.p99_us) << " / "
      << ms(r.max_us) << " | "
      << (quiet_p99 > 0 ? Fixed(r.calls.p99_us / quiet_p99, 1) : std::string("n/a")) << " | "
      << (r.alive ? "alive" : "**ended**") << "; answering: " << Cell(r.answering) << " |\n";
  }
  bool any_error = false;
  for (const auto& r : hostile_) any_error |= !r.calls.first_error.empty();
  if (any_error) {
    o << "\nFirst failure of a well-behaved call:\n\n";
    for (const auto& r : hostile_) {
      if (!r.calls.first_error.empty())
        o << "- " << r.attack << ": `" << Cell(r.calls.first_error.substr(0, 200)) << "`\n";
    }
  }
  const HostileCheck& c = hostile_check_;
  if (c.done) {
    const bool ok = c.present_once == c.acknowledged;
    o << "\nRows: " << c.acknowledged << " acknowledged `Hello` calls (the after-attack checks "
      << "included), " << c.present_once << " of their rows present exactly once, " << c.missing
      << " missing, " << c.doubled << " doubled: **"
      << (ok ? "no acknowledged row lost or doubled" : "acknowledged rows lost or doubled")
      << "**. Of " << c.failed << " failed calls, " << c.failed_stored
      << " left a row anyway; the table held " << c.rows << " rows in all.\n";
  }
  for (const auto& n : hostile_notes_) o << "\n- " << n;
  if (!hostile_notes_.empty()) o << "\n";
  return o.str();
}

void Bench::UpdateResults() const {
  // Only the scenario-9 section (and the hand-written analysis at the end) are replaced; every
  // other figure stays as the last full run wrote it.
  std::string doc;
  {
    std::ifstream f(setup_.update);
    if (!f) throw std::runtime_error("cannot read " + setup_.update);
    std::stringstream s;
    s << f.rdbuf();
    doc = s.str();
  }
  const std::string section = HostileSection();
  const std::string heading = "## Hostile clients (scenario 9)";
  size_t from = doc.find(heading);
  if (from != std::string::npos) {
    size_t to = doc.find("\n## ", from + heading.size());
    to = to == std::string::npos ? doc.size() : to + 1;
    doc.replace(from, to - from, section + "\n");
  } else {
    size_t at = doc.find("\n## Codec microbenchmarks");
    if (at == std::string::npos) at = doc.find("\n## Targets");
    at = at == std::string::npos ? doc.size() : at + 1;
    doc.insert(at, section + "\n");
  }
  std::string analysis;
  {
    std::ifstream f(setup_.analysis);
    std::stringstream s;
    s << f.rdbuf();
    analysis = s.str();
  }
  const std::string first_line = analysis.substr(0, analysis.find('\n'));
  if (!first_line.empty()) {
    if (const size_t at = doc.find(first_line); at != std::string::npos) {
      doc.replace(at, doc.size() - at, analysis);
    }
  }
  std::ofstream f(setup_.update);
  f << doc;
}

}  // namespace bench
