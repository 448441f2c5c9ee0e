#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datasnap/authentication.h"
#include "datasnap/method_table.h"
#include "datasnap/session.h"
#include "datasnap/tcp/variant_stream.h"
#include "rtl/byte_budget.h"

namespace datasnap::tcp {

class ReplyBudget;

/// What a running call is charged against DbxOptions::buffered for each byte of a parameter
/// that its parsers read: a variant may hold a data packet, whose reading may take 16 times its
/// bytes and 4 MiB; text becomes UTF-16 beside its UTF-8; a stream is moved, not copied.
inline constexpr size_t kCallBudgetFactorVariant = 16;
inline constexpr size_t kCallBudgetConstantVariant = size_t{4} << 20;
inline constexpr size_t kCallBudgetFactorText = 3;

/// The pause of an address whose request found no room in DbxOptions::buffered
/// (DbxOptions::paused): kRefusedPauseFirst after its first such refusal, doubling with each
/// next one up to the longest (kRefusedPauseLongest by default), one refusal forgotten every
/// kRefusedPauseDecay. Its attack's volume falls while other addresses go on as before.
inline constexpr std::chrono::milliseconds kRefusedPauseFirst{1000};
inline constexpr std::chrono::seconds kRefusedPauseLongest{30};
inline constexpr std::chrono::seconds kRefusedPauseDecay{60};
inline LoginThrottle::Options RefusedPauseOptions(std::chrono::milliseconds longest) {
  LoginThrottle::Options o;
  o.free_failures = 0;
  o.first_delay = std::min(kRefusedPauseFirst, longest);
  o.max_delay = longest;
  o.decay = kRefusedPauseDecay;
  return o;
}

/// Tunables of one DBX connection. Going beyond either byte limit closes the connection.
struct DbxOptions {
  /// Largest message, JSON and binary blocks together.
  size_t max_message_bytes = size_t{64} << 20;
  /// Largest value reassembled from continuation pieces, and the most all the values of one
  /// upload may hold together.
  size_t max_value_bytes = size_t{256} << 20;
  /// How deep arrays may nest inside a variant, in a request or a reply; deeper is invalid
  /// parameter data.
  int max_variant_depth = kDefaultMaxVariantDepth;
  /// Prepared commands one connection may hold; a prepare beyond is refused (Unsupported request).
  size_t max_commands = 256;
  /// Reply bytes one connection may leave unfetched across its commands; an execute whose reply
  /// would go beyond fails and keeps nothing of it.
  size_t max_pending_reply_bytes = size_t{512} << 20;
  /// The reply bytes every connection of the server may leave unfetched together; an execute
  /// whose reply does not fit fails as one beyond max_pending_reply_bytes does. Null: no cap but
  /// the connection's own. It must outlive the connection.
  ReplyBudget* replies = nullptr;
  /// The bytes every connection of the server may hold together for what its clients send: the
  /// message being read, the values of an upload being gathered, and what the parsers of a
  /// running call may take (the kCallBudget constants). A message or call that finds no room is
  /// refused with an error and the connection ends. Null: no cap but the connection's own. It must
  /// outlive the connection.
  rtl::ByteBudget* buffered = nullptr;
  /// How the client came (a TCP connection or a tunnel session), for the instance limit.
  Channel channel = Channel::kTcp;
  /// Who may connect; null or disabled: everyone. When enabled, the connect request's
  /// DSAuthenticationUser and DSAuthenticationPassword must match, else every request after it
  /// is refused and the connection ends. It must outlive the connection.
  Authentication* authentication = nullptr;
  /// The pause of addresses whose request DbxOptions::buffered refused (null: none): each such
  /// refusal counts against the client's address, and while the address is paused a new message
  /// from it is refused the same way, and its connection closed. It must outlive the connection.
  LoginThrottle* paused = nullptr;
  /// The client's address, for the log of a failed login (which names the channel too) and the
  /// count of failures per address.
  std::string peer = {};
};

/// The DBX JSON protocol of one client connection, with no socket: bytes in, reply bytes out.
/// Any byte transport drives it (a TCP socket, the HTTP tunnel). The connection owns the session
/// and so the module instances of its calls. Not thread-safe: one caller at a time.
class DbxConnection {
 public:
  enum class Status {
    kOpen,   ///< write `out` and keep reading
    kClose,  ///< write `out`, then close the connection (disconnect, or input we cannot trust)
  };

  explicit DbxConnection(const MethodTable& methods, DbxOptions options = {});
  ~DbxConnection();
  DbxConnection(const DbxConnection&) = delete;
  DbxConnection& operator=(const DbxConnection&) = delete;

  /// Handles the bytes a client sent, which may hold any number of messages and fractions of
  /// one, and appends the replies to `out` in request order. Calls run here, on the caller's
  /// thread. Once kClose has been returned, later calls append nothing and return kClose.
  Status Feed(std::string_view bytes, std::string& out);

  /// True while the handshake, a message or a pulled value is partly received, so a transport
  /// can time out a client that stopped half way.
  bool mid_message() const;
  /// True once Feed has returned kClose.
  bool closed() const;
  /// True once a connect has been answered as accepted (or the transport let the client in).
  bool logged_in() const;

  /// Ends the connection: releases the module instances now (the destructor does too).
  void Close();

  /// Lets the client in as if its connect had carried valid credentials (the tunnel's HTTP
  /// Basic credentials were valid).
  void Authenticated();
  /// How long the transport is to wait before it sends what the last Feed gave: a refusal of
  /// credentials from an address that failed often.
  std::chrono::milliseconds reply_delay() const;
  /// Executes that have ended so far, with their reply or their error; a transport reads it after
  /// Feed to learn that a call finished.
  uint64_t calls_finished() const;

  /// The session whose module instances this connection's calls run on.
  Session& session();

 private:
  struct Impl;
  /// The protocol state; kept apart so transports include only this contract.
  std::unique_ptr<Impl> impl_;
};

}  // namespace datasnap::tcp
