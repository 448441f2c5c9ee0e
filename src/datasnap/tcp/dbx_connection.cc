#include "datasnap/tcp/dbx_connection.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>

#include "datasnap/call.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/json_writer.h"
#include "datasnap/tcp/message_reader.h"
#include "datasnap/tcp/policy.h"
#include "datasnap/tcp/protocol.h"
#include "datasnap/tcp/reply_budget.h"
#include "datasnap/tcp/row_codec.h"
#include "logging/log.h"
#include "rtl/ascii.h"
#include "rtl/large_buffer.h"

namespace datasnap::tcp {
namespace {

namespace json = boost::json;

using rtl::EqualsNoCase;

bool IsTextType(DbxType t) { return t == DbxType::kWideString || t == DbxType::kAnsiString; }

/// One line, rate-limited, when the server's budget for what clients send refuses `what`.
void ReportNoRoom(std::string_view what) {
  static spdlog::logger& log = logging::Get("tcp");
  static logging::Throttle throttle;
  if (!log.should_log(spdlog::level::warn)) return;
  logging::Throttled(log, spdlog::level::warn, throttle,
                     std::string(what) +
                         " is refused and its connection closed: the clients' requests hold the "
                         "whole of tcp_max_buffered_total_bytes");
}

std::string_view View(const json::string& s) { return {s.data(), s.size()}; }

/// The integer a JSON value holds, if it holds one.
std::optional<int64_t> IntegerOf(const json::value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64(); u && *u <= INT64_MAX) return static_cast<int64_t>(*u);
  return std::nullopt;
}

const json::value* At(const json::array* a, size_t i) {
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

const json::value* Member(const json::value* v, std::string_view key) {
  const auto* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> StringOf(const json::value* v) {
  const auto* s = v ? v->if_string() : nullptr;
  if (!s) return std::nullopt;
  return View(*s);
}

void AppendError(std::string& out, std::string_view name, int code, std::string_view message) {
  JsonWriter w(out);
  w.BeginObject().Key("error").BeginObject();
  w.Key("name").String(name).Key("code").Int(code);
  std::string text(policy::kRemoteErrorPrefix);
  text += message;
  w.Key("message").String(text);
  w.EndObject().EndObject();
}

/// Appends the "Caused by:" lines of the exceptions nested in `e`.
void AppendCauses(std::string& text, const std::exception& e, int depth = 0) {
  if (depth > 16) return;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += policy::kCausedBy;
    text += inner.what();
    AppendCauses(text, inner, depth + 1);
  } catch (...) {
    text += policy::kCausedBy;
    text += dbx_text::kUnknownException;
  }
}

/// The error reply of a call that failed with the exception being handled (call inside the catch
/// block): `error` as the call's record made it, followed by the causes nested in the exception.
void AppendCallError(std::string& out, const CallError& error) {
  std::string text = error.message;
  try {
    throw;
  } catch (const std::exception& e) {
    AppendCauses(text, e);
  } catch (...) {
    // Nothing nested.
  }
  AppendError(out, error.class_name, error.code, text);
}

void AppendFrameworkError(std::string& out, int code, std::string_view text) {
  AppendError(out, kDbxErrorClass, code, text);
}

void AppendBlock(std::string& out, std::string_view bytes, bool last) {
  out += "{\"data\":[";
  if (last) out += '-';
  out += std::to_string(bytes.size());
  out += ',';
  out += bytes;
  out += "]}";
}

/// The GetDatabase reply, the same for every connection.
const std::string& GetDatabaseReply() {
  static const std::string reply = [] {
    std::string out(protocol::kGetDatabaseHead);
    rtl::Bytes row;
    JsonWriter w(out);
    w.BeginObject().Key("columns").BeginArray().Int(protocol::kGetDatabaseColumns.size());
    for (const auto& c : protocol::kGetDatabaseColumns) {
      w.BeginArray().String(c.name).Int(c.type).Int(0).Int(0).Int(0).Int(c.size).Int(0).Int(0);
      w.EndArray();
      if (c.type == static_cast<int>(DbxType::kWideString)) {
        AppendStringField(row, c.text);
      } else if (c.type == static_cast<int>(DbxType::kBoolean)) {
        AppendBooleanField(row, c.number != 0);
      } else {
        AppendIntegerField(row, c.number);
      }
    }
    w.EndArray().EndObject();
    out += ',';
    AppendBlock(out, row, false);
    out += "]}]}";
    return out;
  }();
  return reply;
}

}  // namespace

struct DbxConnection::Impl {
  /// A prepared command.
  struct Command {
    explicit Command(ReplyBudget* budget) : pending(budget) {}
    /// What the command runs.
    const Method* method = nullptr;
    /// Reply values the client has yet to pull.
    PendingReplies pending;
  };

  /// An execute whose row still lacks pieces of large values.
  struct Upload {
    int64_t handle = 0;
    const Method* method = nullptr;
    /// The row's fields, complete or still waiting for pieces.
    std::vector<RowField> fields;
    /// The field being pulled.
    size_t ordinal = 0;
  };

  Impl(const MethodTable& methods, DbxOptions opts)
      : options(std::move(opts)),
        session(methods, options.channel, options.peer),
        reader(options.max_message_bytes),
        held(options.buffered),
        authenticated(!options.authentication || !options.authentication->enabled()) {}

  /// Refuses what a client sent for want of room: the error, the line in the log, and the pause
  /// of its address.
  void RefuseNoRoom(std::string_view what, std::string& out) {
    AppendNoRoom(out);
    ReportNoRoom(what);
    if (options.paused) options.paused->Fail(options.peer);
  }
  bool Dispatch(std::string& out);
  bool HandleRequest(std::string_view name, const json::array* params, std::string& out);
  void Connect(const json::array* params, std::string& out);
  void Prepare(const json::array* params, std::string& out);
  bool Execute(const json::array* params, std::string& out);
  void ExecuteFields(const json::value& fields, std::string& out);
  void ClientPull(const json::array* params, std::string& out);
  bool ContinueUpload(const json::value& data, std::string& out);
  /// Pulls the next incomplete field of the upload, or runs the call when none is left.
  bool NextPullOrRun(std::string& out);
  void Run(int64_t handle, const Method& method, std::vector<RowField>& fields, std::string& out);
  /// Whether the upload's fields, complete or still arriving, hold or announce more than one
  /// value may: the limit counts for all of them together.
  bool TooLarge(const std::vector<RowField>& fields) const {
    uint64_t total = 0;
    for (const RowField& f : fields) {
      total += std::max<uint64_t>(f.body.size(), f.expected > 0 ? f.expected : 0);
    }
    return total > options.max_value_bytes;
  }
  /// What this connection holds of what its client sent: the message being read and the values
  /// of the upload being gathered, twice: a buffer that grows is copied into one twice as large;
  /// and the blocks of the message being handled.
  size_t HeldBytes() const {
    size_t total = reader.held_bytes();
    if (upload) {
      for (const RowField& f : upload->fields) total += rtl::ResidentBytes(f.body);
    }
    size_t handled = 0;
    for (const Block& b : message.blocks) handled += rtl::ResidentBytes(b.bytes);
    return 2 * total + handled;
  }
  /// Lets go of the message handled: its blocks have been copied where they belong.
  void DropMessage() {
    message.blocks.clear();
    message.json = nullptr;
  }
  /// What the parsers of a call with these arguments may take beside the arguments themselves.
  static size_t CallBytes(const Method& method, const std::vector<RowField>& fields) {
    size_t total = 0;
    for (size_t i = 0; i < fields.size() && i < method.params.size(); ++i) {
      const size_t n = fields[i].body.size();
      if (method.params[i].type == DbxType::kVariant) {
        total += n * kCallBudgetFactorVariant + kCallBudgetConstantVariant;
      } else if (IsTextType(method.params[i].type)) {
        total += n * kCallBudgetFactorText;
      } else {
        total += n;
      }
    }
    return total;
  }
  /// Appends the refusal of a message or call that found no room in the server's budget; the
  /// connection then ends.
  static void AppendNoRoom(std::string& out) {
    AppendFrameworkError(out, dbx_code::kInvalidOperation,
                         "The server holds as much of its clients' requests as it may: try again "
                         "later");
  }

  /// Unfetched reply bytes of every command.
  size_t PendingReplyBytes() const {
    size_t total = 0;
    for (const auto& [handle, command] : commands) {
      total += command.pending.bytes();
    }
    return total;
  }

  /// Limits for this connection.
  DbxOptions options;
  /// The module instances of this connection's calls.
  Session session;
  /// Cuts the byte stream into messages.
  MessageReader reader;
  /// What this connection holds of DbxOptions::buffered.
  rtl::ByteBudget::Charge held;
  /// The message being handled; let go of once it has been.
  Message message;
  /// Handshake bytes received so far.
  size_t handshake_bytes = 0;
  /// Set once Feed has returned kClose.
  bool closed = false;
  /// Block size for replies, from the client's BufferKBSize.
  size_t block_bytes = policy::BlockBytes(protocol::kDefaultBufferKBSize);
  /// The handle the next prepare gets; handles are never reused.
  int64_t next_handle = protocol::kFirstCommandHandle;
  /// Prepared commands by handle.
  std::map<int64_t, Command> commands;
  /// The execute whose large values are being pulled, if any.
  std::optional<Upload> upload;
  /// Whether requests other than connect are served: authentication is off, or the client's
  /// credentials matched.
  bool authenticated;
  /// Set once a connect's credentials did not match: from then on every request is refused.
  bool refused = false;
  /// Set when the transport let the client in (the tunnel's HTTP Basic credentials).
  bool authenticated_by_transport = false;
  /// Set once a connect was answered as accepted.
  bool logged_in = false;
  /// How long the refusal in the last Feed's output is to wait.
  std::chrono::milliseconds reply_delay{0};
  /// Executes that have ended, with their reply or their error.
  uint64_t calls_finished = 0;
};

bool DbxConnection::Impl::Dispatch(std::string& out) {
  const json::object* top = message.json.if_object();
  if (!top) return false;
  if (upload) {
    // Only the next piece may come while we pull; anything else means we lost the stream.
    const json::value* data = top->size() == 1 ? top->if_contains("data") : nullptr;
    return data && ContinueUpload(*data, out);
  }
  if (const json::value* method = top->if_contains("method")) {
    auto name = StringOf(method);
    const json::value* params = top->if_contains("params");
    const json::array* list = params ? params->if_array() : nullptr;
    if (!name) {
      AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
      return true;
    }
    return HandleRequest(*name, list, out);
  }
  // A piece nobody asked for (we never pull unprompted, and send no callbacks): dropped.
  if (top->contains("data")) return true;
  return false;
}

bool DbxConnection::Impl::HandleRequest(std::string_view name, const json::array* params,
                                        std::string& out) {
  if (name == protocol::request::kConnect && !refused) {
    Connect(params, out);
  } else if (!authenticated) {
    // A client that is not let in gets the refusal for whatever it asks (a connect after a
    // refused one included), then loses the connection; its disconnect just ends it.
    if (name != protocol::request::kDisconnect) {
      AppendFrameworkError(out, dbx_code::kNone, dbx_text::kCredentialsRejected);
    }
    session.Close();
    return false;
  } else if (name == protocol::request::kPrepare) {
    Prepare(params, out);
  } else if (name == protocol::request::kExecute) {
    return Execute(params, out);
  } else if (name == protocol::request::kMoreBlob) {
    ClientPull(params, out);
  } else if (name == protocol::request::kCommandClose) {
    if (auto h = IntegerOf(At(params, 0))) commands.erase(*h);
  } else if (name == protocol::request::kReaderClose) {
    // Our only reader (GetDatabase) is sent whole: nothing to release.
  } else if (name == protocol::request::kDisconnect) {
    session.Close();
    return false;
  } else {
    AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
  }
  return true;
}

void DbxConnection::Impl::Connect(const json::array* params, std::string& out) {
  int kb = protocol::kDefaultBufferKBSize;
  const json::value* size = Member(At(params, 0), protocol::kBufferKBSizeProperty);
  if (auto text = StringOf(size)) {
    int v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec == std::errc() && p == text->data() + text->size() && v > 0) kb = v;
  } else if (auto n = IntegerOf(size); n && *n > 0) {
    kb = static_cast<int>(std::min<int64_t>(*n, policy::kMaxBufferKBSize));
  }
  block_bytes = policy::BlockBytes(kb);
  if (options.authentication && options.authentication->enabled() && !authenticated_by_transport) {
    // Each connect decides anew: a second one with other credentials counts, not the first.
    auto user = StringOf(Member(At(params, 0), protocol::kAuthenticationUserProperty));
    auto password = StringOf(Member(At(params, 0), protocol::kAuthenticationPasswordProperty));
    Authentication::Outcome outcome = options.authentication->Login(
        user.value_or(std::string_view()), password.value_or(std::string_view()), options.peer,
        NamesOf(options.channel).login);
    authenticated = outcome.ok;
    reply_delay = outcome.delay;
    if (!authenticated) {
      // The connect's own answer tells the client; it waits as long as a later refusal would.
      refused = true;
      AppendFrameworkError(out, dbx_code::kNone, dbx_text::kCredentialsRejected);
      return;
    }
  }
  out += protocol::kConnectReply;
  logged_in = true;
}

void DbxConnection::Impl::Prepare(const json::array* params, std::string& out) {
  auto type = StringOf(At(params, 2));
  auto name = StringOf(At(params, 3));
  if (!type || !name || !EqualsNoCase(*type, protocol::kServerMethodCommandType)) {
    AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
    return;
  }
  const Method* method = session.table().Find(*name);
  if (!method || !method->offered_over_tcp) {
    // A call of a method the server does not have (over this channel) fails here.
    CallRecord call(session.table(), options.channel, nullptr, *name);
    try {
      throw DbxError(dbx_code::kServerMethodMissing, MethodNotFoundText(*name));
    } catch (...) {
      AppendCallError(out, call.Failed());
    }
    return;
  }
  if (commands.size() >= options.max_commands) {
    AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
    return;
  }
  try {
    session.Prepare(*method);  // the module instance exists from prepare on
  } catch (...) {
    // The instance could not be made (no database, say): the call fails before its execute.
    CallRecord call(session.table(), options.channel, method, *name);
    AppendCallError(out, call.Failed());
    return;
  }
  int64_t handle = next_handle++;
  commands.try_emplace(handle, options.replies).first->second.method = method;

  JsonWriter w(out);
  w.BeginObject().Key("result").BeginArray();
  w.BeginObject().Key("handle").BeginArray().Int(handle).EndArray().EndObject();
  w.Raw(protocol::kPrepareFields);
  w.BeginObject().Key("parameters").BeginArray().Int(static_cast<int64_t>(method->params.size()));
  for (const Param& p : method->params) {
    w.BeginArray().Int(static_cast<int>(p.type)).Int(p.sub_type).Int(static_cast<int>(p.direction));
    w.Int(0).Int(0).String(p.name).Int(0).Int(0).Int(0).EndArray();
  }
  w.EndArray().EndObject();
  w.EndArray().EndObject();
}

bool DbxConnection::Impl::Execute(const json::array* params, std::string& out) {
  const json::value* first = At(params, 0);
  if (const json::value* fields = Member(first, "fields")) {
    ExecuteFields(*fields, out);
    return true;
  }
  const json::value* handle_list = Member(first, "handle");
  auto handle = IntegerOf(handle_list && handle_list->is_array() ? At(&handle_list->get_array(), 0)
                                                                 : nullptr);
  if (!handle) {
    AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
    return true;
  }
  auto it = commands.find(*handle);
  if (it == commands.end()) {
    AppendFrameworkError(out, dbx_code::kInvalidHandle, dbx_text::kInvalidHandle);
    return true;
  }
  Command& command = it->second;
  command.pending.clear();  // a new execute replaces what the last one left to fetch

  Block* block = nullptr;
  std::string_view row;
  if (const json::value* data = Member(At(params, 1), "data")) {
    block = message.BlockOf(*data);
    if (!block) {
      AppendFrameworkError(out, dbx_code::kInvalidArgument, dbx_text::kInvalidParameter);
      return true;
    }
    row = block->bytes;
  }
  std::vector<RowField> fields;
  try {
    fields = SplitRow(row, command.method->params, options.max_variant_depth);
    // The fields have their own copies: the row's block goes before the call runs.
    if (block) rtl::Bytes().swap(block->bytes);
  } catch (...) {
    // The row cannot hold the method's parameters: the call ends here.
    CallRecord call(session.table(), options.channel, command.method);
    AppendCallError(out, call.Failed());
    ++calls_finished;
    return true;
  }
  if (TooLarge(fields)) return false;
  upload.emplace(Upload{*handle, command.method, std::move(fields), 0});
  return NextPullOrRun(out);
}

bool DbxConnection::Impl::NextPullOrRun(std::string& out) {
  Upload& u = *upload;
  while (u.ordinal < u.fields.size() && u.fields[u.ordinal].complete()) ++u.ordinal;
  if (u.ordinal < u.fields.size()) {
    out += policy::ServerPull(u.handle, u.ordinal);
    return true;
  }
  Upload done = std::move(u);
  upload.reset();
  // The call's parsers are charged before they run; the charge falls back when it has ended.
  if (!held.Set(HeldBytes() + CallBytes(*done.method, done.fields))) {
    RefuseNoRoom("a call", out);
    ++calls_finished;
    return false;
  }
  Run(done.handle, *done.method, done.fields, out);
  return true;
}

bool DbxConnection::Impl::ContinueUpload(const json::value& data, std::string& out) {
  Block* block = message.BlockOf(data);
  if (!block) return false;
  Upload& u = *upload;
  RowField& field = u.fields[u.ordinal];
  PieceResult r = AddPiece(field, u.method->params[u.ordinal], block->bytes, block->last,
                           options.max_variant_depth);
  rtl::Bytes().swap(block->bytes);  // the field has it now
  if (TooLarge(u.fields)) return false;
  switch (r) {
    case PieceResult::kMore:
      out += policy::ServerPull(u.handle, u.ordinal);
      return true;
    case PieceResult::kComplete:
      ++u.ordinal;
      return NextPullOrRun(out);
    case PieceResult::kInvalid:
      break;
  }
  upload.reset();
  AppendFrameworkError(out, dbx_code::kInvalidArgument, dbx_text::kInvalidParameter);
  return true;
}

void DbxConnection::Impl::Run(int64_t handle, const Method& method, std::vector<RowField>& fields,
                              std::string& out) {
  CallRecord call(session.table(), options.channel, &method);
  // However the call ends, the transport learns that it did.
  struct Finished {
    uint64_t& count;
    ~Finished() { ++count; }
  } finished{calls_finished};
  try {
    std::vector<Value> args;
    args.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      args.push_back(
          DecodeField(method.params[i], std::move(fields[i]), options.max_variant_depth));
    }
    session.Invoke(method, args);
    if (!method.has_outputs()) {
      out += protocol::kNoRowsReply;
      call.Succeeded();
      return;
    }
    std::vector<OutField> encoded;
    encoded.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      encoded.push_back(EncodeReplyField(method.params[i], args[i], options.max_variant_depth));
    }
    CutRow row = CutReplyRow(std::move(encoded), block_bytes);
    size_t rest_bytes = 0;
    for (const PendingValue& p : row.rests) rest_bytes += p.content.size() - p.offset;
    if (rest_bytes > 0 && PendingReplyBytes() + rest_bytes > options.max_pending_reply_bytes) {
      throw DbxError(dbx_code::kMethodFailed,
                     "The reply is too large: fetch or close earlier replies of this connection "
                     "first");
    }
    auto it = commands.find(handle);
    if (it != commands.end() && !it->second.pending.Hold(row.rests)) {
      throw DbxError(dbx_code::kMethodFailed,
                     "The server holds as many unfetched replies as it may: fetch or close "
                     "earlier replies first");
    }
    out += protocol::kRowsReplyStart;
    AppendBlock(out, row.first, false);
    out += protocol::kReplyEnd;
    call.Succeeded();
  } catch (...) {
    AppendCallError(out, call.Failed());
  }
}

void DbxConnection::Impl::ExecuteFields(const json::value& fields, std::string& out) {
  const json::array* f = fields.if_array();
  auto type = StringOf(At(f, 2));
  auto text = StringOf(At(f, 3));
  if (type && text && EqualsNoCase(*type, protocol::kMetaDataCommandType) &&
      EqualsNoCase(*text, protocol::kGetDatabaseCommand)) {
    out += GetDatabaseReply();
    return;
  }
  AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
}

void DbxConnection::Impl::ClientPull(const json::array* params, std::string& out) {
  auto handle = IntegerOf(At(params, 0));
  auto ordinal = IntegerOf(At(params, 3));
  auto command = handle ? commands.find(*handle) : commands.end();
  PendingValue* p = command == commands.end() || !ordinal || *ordinal < 0
                        ? nullptr
                        : command->second.pending.Find(static_cast<size_t>(*ordinal));
  if (!p) {
    AppendFrameworkError(out, dbx_code::kInvalidOperation, dbx_text::kUnsupported);
    return;
  }
  size_t n = std::min(block_bytes, p->content.size() - p->offset);
  bool last = p->offset + n == p->content.size();
  out += protocol::kResultStart;
  AppendBlock(out, std::string_view(p->content).substr(p->offset, n), last);
  out += protocol::kReplyEnd;
  command->second.pending.Sent(static_cast<size_t>(*ordinal), n);
}

DbxConnection::DbxConnection(const MethodTable& methods, DbxOptions options)
    : impl_(std::make_unique<Impl>(methods, options)) {}

DbxConnection::~DbxConnection() = default;

DbxConnection::Status DbxConnection::Feed(std::string_view bytes, std::string& out) {
  Impl& s = *impl_;
  if (s.closed) return Status::kClose;
  // The delay of a refusal goes with the reply that carries it, not with later ones.
  if (s.authenticated) s.reply_delay = std::chrono::milliseconds(0);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  auto close = [&] {
    s.closed = true;
    s.held.Release();
    s.upload.reset();
    s.commands.clear();
    s.session.Close();
    return Status::kClose;
  };

  while (s.handshake_bytes < protocol::kHandshakeRequest.size()) {
    if (p == end) return Status::kOpen;
    if (*p++ != protocol::kHandshakeRequest[s.handshake_bytes++]) return close();
    if (s.handshake_bytes == protocol::kHandshakeRequest.size()) out += protocol::kHandshakeReply;
  }
  try {
    while (p != end) {
      // A new message from an address whose request found no room a moment ago waits out the
      // pause: refused as that one was.
      if (s.options.paused && !s.reader.mid_message() && !s.upload &&
          s.options.paused->Owed(s.options.peer).count() > 0) {
        s.AppendNoRoom(out);
        return close();
      }
      // What this piece may add is charged before it is read.
      if (!s.held.Set(s.HeldBytes() + static_cast<size_t>(end - p))) {
        s.RefuseNoRoom("a message", out);
        return close();
      }
      switch (s.reader.Parse(p, end, s.message)) {
        case MessageReader::Result::kIndeterminate:
          // What the part read now holds; its growth was charged before.
          if (!s.held.Set(s.HeldBytes())) {
            s.RefuseNoRoom("a message", out);
            return close();
          }
          return Status::kOpen;
        case MessageReader::Result::kBad:
          return close();
        case MessageReader::Result::kGood:
          break;
      }
      const bool keep = s.Dispatch(out);
      s.DropMessage();
      if (!keep) return close();
      s.held.Set(s.HeldBytes());
    }
    s.held.Set(s.HeldBytes());
  } catch (...) {
    // Our own failure (memory, mostly) on what a client sent: end this connection only.
    return close();
  }
  return Status::kOpen;
}

bool DbxConnection::mid_message() const {
  const Impl& s = *impl_;
  if (s.closed) return false;
  bool in_handshake =
      s.handshake_bytes > 0 && s.handshake_bytes < protocol::kHandshakeRequest.size();
  return in_handshake || s.reader.mid_message() || s.upload.has_value();
}

bool DbxConnection::closed() const { return impl_->closed; }

bool DbxConnection::logged_in() const {
  return impl_->logged_in || impl_->authenticated_by_transport;
}

void DbxConnection::Authenticated() {
  impl_->authenticated = true;
  impl_->authenticated_by_transport = true;
  impl_->reply_delay = std::chrono::milliseconds(0);
}

std::chrono::milliseconds DbxConnection::reply_delay() const { return impl_->reply_delay; }

uint64_t DbxConnection::calls_finished() const { return impl_->calls_finished; }

void DbxConnection::Close() {
  impl_->held.Release();
  impl_->upload.reset();
  impl_->commands.clear();
  impl_->session.Close();
}

Session& DbxConnection::session() { return impl_->session; }

}  // namespace datasnap::tcp
