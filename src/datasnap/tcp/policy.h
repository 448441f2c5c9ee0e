#pragma once

// Everything the DBX JSON transport does that no recording has settled yet lives here, with the
// few recorded constants it is built around. When a capture shows otherwise, this is the one file
// to edit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datasnap/dbx_errors.h"

namespace datasnap::tcp::policy {

// --- Connection start -------------------------------------------------------------------------

/// What a client sends first, and our answer. Anything else closes without a reply.
inline constexpr std::string_view kHandshakeRequest{"\x05\x05\x05\x05\x05", 5};
inline constexpr std::string_view kHandshakeReply{"\x06\x00\x00\x00\x00", 5};

/// Every connect succeeds with this reply, a repeated one too.
inline constexpr std::string_view kConnectReply = R"({"result":[0,"DataSnap",2]})";
/// The one connect property we read.
inline constexpr std::string_view kBufferKBSizeProperty = "BufferKBSize";

// --- Limits -----------------------------------------------------------------------------------

/// One message, JSON and binary blocks together; more closes the connection.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
/// One value reassembled from continuation pieces; more closes the connection.
inline constexpr size_t kMaxValueBytes = size_t{256} << 20;
/// Nesting of arrays inside a variant stream; deeper is invalid parameter data.
inline constexpr int kMaxVariantDepth = 16;

// --- Block size -------------------------------------------------------------------------------

/// Block size B = (BufferKBSize - kBufferKBReserve) KiB, at least kMinBlockBytes.
inline constexpr int kDefaultBufferKBSize = 32;
inline constexpr int kBufferKBReserve = 2;
inline constexpr size_t kMinBlockBytes = 1024;
/// A BufferKBSize above this is taken as this, so a block always fits a message.
inline constexpr int kMaxBufferKBSize = 65536;
/// The big-field header counts its inline bytes in a u16.
inline constexpr size_t kMaxInlineFieldBytes = 65535;
/// A reply field we cut keeps at least this many bytes inline: the variant kind and the kind-03
/// byte count, so a client can tell the full length from the first block.
inline constexpr size_t kMinInlineFieldBytes = 9;

inline size_t BlockBytes(int buffer_kb_size) {
  if (buffer_kb_size > kMaxBufferKBSize) buffer_kb_size = kMaxBufferKBSize;
  long long bytes = (static_cast<long long>(buffer_kb_size) - kBufferKBReserve) * 1024;
  return bytes < static_cast<long long>(kMinBlockBytes) ? kMinBlockBytes
                                                        : static_cast<size_t>(bytes);
}

// --- Commands ---------------------------------------------------------------------------------

/// The only command type we prepare.
inline constexpr std::string_view kServerMethodCommandType = "DataSnap.ServerMethod";
/// The only command run straight from an execute with fields.
inline constexpr std::string_view kMetaDataCommandType = "Dbx.MetaData";
inline constexpr std::string_view kGetDatabaseCommand = "GetDatabase";

/// Copied into every prepare reply after the handle; meaning unknown.
inline constexpr std::string_view kPrepareFields = R"({"fields":[0,false]})";
/// The first handle of a connection; handles are never reused.
inline constexpr int64_t kFirstCommandHandle = 1;

// --- The server's pull of a client's large value ----------------------------------------------

/// {"more_blob":[<command handle>,0,0,<ordinal>,0]}
inline std::string ServerPull(int64_t handle, size_t ordinal) {
  return "{\"more_blob\":[" + std::to_string(handle) + ",0,0," + std::to_string(ordinal) + ",0]}";
}

// --- Row fields -------------------------------------------------------------------------------

namespace field {
inline constexpr uint8_t kNull = 0xC0;         ///< assigned null; the only null we write
inline constexpr uint8_t kNullAlt = 0x80;      ///< read as null, never written
inline constexpr uint8_t kBig = 0x10;          ///< u16 BE count, then that many bytes
inline constexpr uint8_t kShort = 0x20;        ///< 0x20 + L, L bytes (L < 32)
inline constexpr uint8_t kPositive = 0x40;     ///< added to kShort for integers >= 0
inline constexpr uint8_t kStreamWhole = 0x08;  ///< u32 BE n, n bytes
inline constexpr uint8_t kStreamRef = 0x0C;    ///< u32 BE k, i64 BE total (-1 unknown), k bytes
inline constexpr uint8_t kTrue = 0x60;
inline constexpr uint8_t kFalse = 0x20;
inline constexpr size_t kMaxShortLength = 31;
/// Variant kinds inside a big field.
inline constexpr uint8_t kVariantStream = 0x02;
inline constexpr uint8_t kVariantBytes = 0x03;
}  // namespace field

/// Array VarTypes a variant stream may carry: what we write for any non-byte array, and the
/// OleStr-array form we also read (each element still with its own VarType).
inline constexpr uint32_t kVariantArrayVarType = 0x200C;
inline constexpr uint32_t kStringArrayVarType = 0x2008;

// --- Error replies ----------------------------------------------------------------------------

inline constexpr std::string_view kRemoteErrorPrefix = "Remote error: ";
/// Between the message and each nested cause.
inline constexpr std::string_view kCausedBy = "\r\nCaused by: ";
/// A row value that is not of its parameter's type, or cannot be read.
inline constexpr int kInvalidParameterCode = dbx_code::kInvalidArgument;
inline constexpr std::string_view kInvalidParameterText = dbx_text::kInvalidParameter;

// --- Dbx.MetaData GetDatabase -----------------------------------------------------------------

/// The reader handle the reply's table announces (closed by reader_close [1,0]).
inline constexpr std::string_view kGetDatabaseHead =
    R"({"result":[{"rows":[0]},{"data":[1,`]},{"table":[{"fields":[0,false,1,0,true]},)";

/// One column of the GetDatabase table and the value of its single row.
struct MetaDataColumn {
  std::string_view name;
  int type;  ///< 26 WideString, 6 Int32, 4 Boolean
  int size;
  std::string_view text;  ///< for type 26
  int64_t number;         ///< for types 6 and 4
};

inline constexpr std::array<MetaDataColumn, 17> kGetDatabaseColumns = {{
    {"QuoteChar", 26, 16, "\"", 0},
    {"ProcedureQuoteChar", 26, 16, "\"", 0},
    {"MaxCommands", 6, 0, "", 0},
    {"SupportsTransactions", 4, 0, "", 0},
    {"SupportsNestedTransactions", 4, 0, "", 0},
    {"SupportsRowSetSize", 4, 0, "", 0},
    {"ProductVersion", 26, 128, "1.0.0", 0},
    {"ProductName", 26, 128, "DataSnap", 0},
    {"QuotePrefix", 26, 16, "\"", 0},
    {"QuoteSuffix", 26, 16, "\"", 0},
    {"SupportsLowerCaseIdentifiers", 4, 0, "", 1},
    {"SupportsUpperCaseIdentifiers", 4, 0, "", 1},
    {"SupportsSPReturnCode", 4, 0, "", 0},
    {"SupportsParameterMetadata", 4, 0, "", 1},
    {"SupportsCatalogFunctions", 4, 0, "", 0},
    {"SupportsCatalogs", 4, 0, "", 0},
    {"SupportsSchemas", 4, 0, "", 0},
}};

}  // namespace datasnap::tcp::policy
