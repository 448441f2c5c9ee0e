#pragma once

#include <string>
#include <string_view>

#include "db/connection.h"

namespace db {

/// What the last attempt of this process to connect to MySQL found.
enum class Reachability { kUnknown, kReachable, kUnreachable };

/// The state as the last connect left it, from any thread.
Reachability LastReachability();

/// Records the outcome of a connect to `params`: `error` is the client library's message, or
/// empty on success. Writes one line when the state changes (unreachable, reachable again), so
/// that a database gone away shows once and not once per call.
void NoteConnect(const ConnectParams& params, std::string_view error);

/// Where and as whom `params` connect, for messages: "127.0.0.1:3306 as root", or
/// "socket /run/mysqld/mysqld.sock as root". Never the password.
std::string Describe(const ConnectParams& params);

}  // namespace db
