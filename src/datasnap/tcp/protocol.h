#pragma once

// The DBX JSON protocol as recorded traffic and the platform's published declarations show it:
// the bytes, names and codes a client relies on. What no recording has settled lives in
// policy.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace datasnap::tcp::protocol {

// --- Connection start -------------------------------------------------------------------------

/// What a client sends first, and the server's answer, before any JSON.
inline constexpr std::string_view kHandshakeRequest{"\x05\x05\x05\x05\x05", 5};
inline constexpr std::string_view kHandshakeReply{"\x06\x00\x00\x00\x00", 5};

/// A real server's reply to connect, copied as it is.
inline constexpr std::string_view kConnectReply = R"({"result":[0,"DataSnap",2]})";
/// The connect property that sets the client's block size, in KiB; 32 when absent.
inline constexpr std::string_view kBufferKBSizeProperty = "BufferKBSize";
inline constexpr int kDefaultBufferKBSize = 32;
/// The connect properties that carry the client's credentials.
inline constexpr std::string_view kAuthenticationUserProperty = "DSAuthenticationUser";
inline constexpr std::string_view kAuthenticationPasswordProperty = "DSAuthenticationPassword";

// --- Messages ---------------------------------------------------------------------------------

/// The key whose value [N,<N raw bytes>] is a binary block, quotes included as it appears in
/// the JSON text.
inline constexpr std::string_view kBlockKeyToken = "\"data\"";

/// The "method" of each request.
namespace request {
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kPrepare = "prepare";
inline constexpr std::string_view kExecute = "execute";
inline constexpr std::string_view kMoreBlob = "more_blob";
inline constexpr std::string_view kCommandClose = "command_close";
inline constexpr std::string_view kReaderClose = "reader_close";
inline constexpr std::string_view kDisconnect = "disconnect";
}  // namespace request

/// The execute reply of a method with no out, in/out or return parameter.
inline constexpr std::string_view kNoRowsReply = R"({"result":[{"rows":[0]}]})";
/// The execute reply of any other method: this, the reply row's block, then kReplyEnd.
inline constexpr std::string_view kRowsReplyStart = R"({"result":[{"rows":[0]},)";
/// A client's more_blob is answered with this, the next piece's block, then kReplyEnd.
inline constexpr std::string_view kResultStart = R"({"result":[)";
inline constexpr std::string_view kReplyEnd = "]}";

// --- Commands ---------------------------------------------------------------------------------

/// The command type of a server method's prepare.
inline constexpr std::string_view kServerMethodCommandType = "DataSnap.ServerMethod";
/// The command run straight from an execute with fields, right after connect.
inline constexpr std::string_view kMetaDataCommandType = "Dbx.MetaData";
inline constexpr std::string_view kGetDatabaseCommand = "GetDatabase";

/// Every prepare reply carries this after the handle; its meaning is not known.
inline constexpr std::string_view kPrepareFields = R"({"fields":[0,false]})";
/// A connection's command handles count up from this.
inline constexpr int64_t kFirstCommandHandle = 1;

// --- Row fields -------------------------------------------------------------------------------

namespace field {
inline constexpr uint8_t kNull = 0xC0;      ///< assigned null; the only null we write
inline constexpr uint8_t kNullAlt = 0x80;   ///< the platform's other null, read as null
inline constexpr uint8_t kBig = 0x10;       ///< u16 BE count, then that many bytes
inline constexpr uint8_t kShort = 0x20;     ///< 0x20 + L, L bytes (L < 32)
inline constexpr uint8_t kPositive = 0x40;  ///< added to kShort for integers >= 0
/// Stream headers the platform declares; the layouts after them are policy.h's.
inline constexpr uint8_t kStreamWhole = 0x08;
inline constexpr uint8_t kStreamRef = 0x0C;
inline constexpr uint8_t kTrue = 0x60;
inline constexpr uint8_t kFalse = 0x20;
inline constexpr size_t kMaxShortLength = 31;
/// A short header's length bits, and the bits that tell its form (kShort, or kShort |
/// kPositive for a non-negative integer).
inline constexpr uint8_t kShortLengthMask = 0x1F;
inline constexpr uint8_t kShortFormMask = 0xE0;
/// A header byte of the short form, with or without kPositive.
constexpr bool IsShort(uint8_t h) {
  return (h & kShortFormMask) == kShort || (h & kShortFormMask) == (kShort | kPositive);
}
/// The big-field header: kBig and its u16 count.
inline constexpr size_t kBigHeaderBytes = 3;
/// The big field's count is a u16: at most this many bytes follow one header.
inline constexpr size_t kMaxInlineFieldBytes = 65535;

/// Variant kinds inside a big field.
inline constexpr uint8_t kVariantStream = 0x02;
/// A byte array: the kind, u32 LE byte count, u32 LE low bound, then the bytes.
inline constexpr uint8_t kVariantBytes = 0x03;
inline constexpr size_t kVariantBytesHeaderBytes = 9;
}  // namespace field

/// Array VarTypes of a variant stream: an array of variants (each element with its own VarType)
/// and an array of OleStr.
inline constexpr uint32_t kVariantArrayVarType = 0x200C;
inline constexpr uint32_t kStringArrayVarType = 0x2008;

// --- Dbx.MetaData GetDatabase -----------------------------------------------------------------

/// The start of a real server's GetDatabase reply; the reader handle its table announces is
/// the one reader_close [1,0] closes.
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

/// The platform's GetDatabase columns, in its order. The row's values are ours: no recording
/// holds them.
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

}  // namespace datasnap::tcp::protocol
