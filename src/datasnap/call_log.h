#pragma once

#include <chrono>
#include <string_view>

#include "datasnap/channel.h"

namespace datasnap {

struct Method;

/// Who is being served on this thread: the channel (named "tcp", "tunnel", "rest") and the
/// client's address. A transport sets it around the work it hands the protocol, so the place
/// where a call's failure becomes its reply can name both without every layer passing them on.
class CallerScope {
 public:
  CallerScope(Channel channel, std::string_view peer);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const char* previous_transport_;
  std::string_view previous_peer_;
};

/// The client's address of the innermost CallerScope on this thread; empty outside one.
std::string_view CallerPeer();

/// The line of a call that failed, at warning: transport, peer, class.method (as the client
/// named it), the failure's class and its message. Rate-limited, since a client can fail as many
/// calls as it sends. Call it where the failure becomes the reply. `method` may be empty when
/// the request named none.
void LogFailedCall(std::string_view method, std::string_view error_class, std::string_view message);
/// The same for the exception being handled (call inside a catch block): its class is the
/// framework's class name where it has one.
void LogFailedCall(std::string_view method);

/// At debug only: one line per call with its duration (successful or not).
void LogCallDone(const Method& method, bool ok, std::chrono::steady_clock::duration took);

}  // namespace datasnap
