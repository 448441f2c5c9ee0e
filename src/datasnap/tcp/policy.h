#pragma once

// Everything the DBX JSON transport does that no recording has settled yet lives here, built
// around the recorded facts of protocol.h. When a capture shows otherwise, this is the one file
// to edit. The limits a deployment may tune are DbxOptions' (dbx_connection.h).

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

}  // namespace datasnap::tcp::policy
