#pragma once

// Everything the DBX JSON transport does that no recording has settled yet lives here, built
// around the recorded facts of protocol.h. When a capture shows otherwise, this is the one file
// to edit. The limits a deployment may tune are DbxOptions' (dbx_connection.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datasnap/tcp/protocol.h"

namespace datasnap::tcp::policy {

// --- Connection start -------------------------------------------------------------------------

// A first five bytes other than protocol::kHandshakeRequest close the connection without a
// reply. Every connect, a repeated one too, succeeds with protocol::kConnectReply; of its
// properties only protocol::kBufferKBSizeProperty is read.

// --- Block size -------------------------------------------------------------------------------

/// Block size B = (BufferKBSize - kBufferKBReserve) KiB, at least kMinBlockBytes.
inline constexpr int kBufferKBReserve = 2;
inline constexpr size_t kMinBlockBytes = 1024;
/// A BufferKBSize above this is taken as this, so a block always fits a message.
inline constexpr int kMaxBufferKBSize = 65536;
/// A reply field we cut keeps at least this many bytes inline: the variant kind and the kind-03
/// byte count, so a client can tell the full length from the first block.
inline constexpr size_t kMinInlineFieldBytes = protocol::field::kVariantBytesHeaderBytes;

inline size_t BlockBytes(int buffer_kb_size) {
  if (buffer_kb_size > kMaxBufferKBSize) buffer_kb_size = kMaxBufferKBSize;
  long long bytes = (static_cast<long long>(buffer_kb_size) - kBufferKBReserve) * 1024;
  return bytes < static_cast<long long>(kMinBlockBytes) ? kMinBlockBytes
                                                        : static_cast<size_t>(bytes);
}

// --- Commands ---------------------------------------------------------------------------------

// Only protocol::kServerMethodCommandType is prepared, and only protocol::kGetDatabaseCommand of
// protocol::kMetaDataCommandType runs from an execute with fields; the names compare without
// regard to ASCII case. Handles are never reused within a connection.

/// Built-in classes; of their methods only kBuiltinsOverTcp are offered here, the rest are "not
/// found" as on a real server's TCP channel.
inline constexpr std::array<std::string_view, 2> kBuiltinClasses = {"DSAdmin", "DSMetadata"};
inline constexpr std::array<std::string_view, 1> kBuiltinsOverTcp = {"DSAdmin.GetPlatformName"};

// --- The server's pull of a client's large value ----------------------------------------------

/// {"more_blob":[<command handle>,0,0,<ordinal>,0]}
inline std::string ServerPull(int64_t handle, size_t ordinal) {
  return "{\"more_blob\":[" + std::to_string(handle) + ",0,0," + std::to_string(ordinal) + ",0]}";
}

// --- Row fields -------------------------------------------------------------------------------

// Stream fields, which no recording shows: after protocol::field::kStreamWhole a u32 BE n and n
// bytes; after protocol::field::kStreamRef a u32 BE k, an i64 BE total (-1: not known) and k
// bytes inline, the rest pulled. A string parameter takes these forms as well as its own.
// protocol::field::kNullAlt is read as null and never written. A variant array is written as
// protocol::kVariantArrayVarType whatever its elements; protocol::kStringArrayVarType is read
// too, each element still with its own VarType.

// --- Error replies ----------------------------------------------------------------------------

inline constexpr std::string_view kRemoteErrorPrefix = "Remote error: ";
/// Between the message and each nested cause.
inline constexpr std::string_view kCausedBy = "\r\nCaused by: ";
/// The framework's own errors and database-layer errors travel under this class name.
inline constexpr std::string_view kDbxErrorClass = "TDBXError";
/// A database-layer error (class kDbxErrorClass, raised outside the framework).
inline constexpr int kDatabaseErrorCode = 101;
/// Any other exception a method (or a module's construction) raises.
inline constexpr int kMethodFailedCode = 5;
/// The framework's own refusals on this channel (a DbxError raised elsewhere keeps its code).
inline constexpr int kInvalidHandleCode = 4;
inline constexpr int kInvalidParameterCode = 29;
inline constexpr int kUnsupportedCode = 30;
inline constexpr int kMethodNotFoundCode = 105;
/// Class name for an exception that does not say its own (not an rtl::Exception).
inline constexpr std::string_view kUnnamedExceptionClass = "Exception";
inline constexpr std::string_view kUnknownExceptionMessage = "Unknown exception";

inline constexpr std::string_view kMethodNotFoundSuffix =
    " method not found in the server method list";
inline constexpr std::string_view kInvalidHandleText = "Invalid command handle";
inline constexpr std::string_view kInvalidParameterText = "Invalid parameter data";
inline constexpr std::string_view kUnsupportedText = "Unsupported request";

}  // namespace datasnap::tcp::policy
