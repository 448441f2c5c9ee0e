#pragma once

// Every packet decision of ours that no captured packet confirms lives here, so that a real
// capture corrects it in one edit. Facts the captures do show (header layout, type words,
// property encoding, record layout) are in data_packet.h, packet_reader and packet_writer; how
// MySQL columns map onto packet fields is column_mapping's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "dataset/data_packet.h"

namespace dataset::packet_policy {

/// The class name callers see when a packet is refused or cannot be written.
inline constexpr std::string_view kErrorClassName = "EDatabaseError";

// ---- Header ------------------------------------------------------------------------------------

/// We never write SQL time stamps or FMT BCD, and the engine marks only packets holding those
/// as version 2, so we write 1. The engine writes 1 and 2; 3 is accepted for later engines.
inline constexpr uint32_t kWrittenVersion = 1;
inline constexpr uint32_t kOldestReadVersion = 1;
inline constexpr uint32_t kNewestReadVersion = 3;
/// Every captured packet has header size 24 and flags 3 (metadata and data offset present);
/// anything else is refused rather than guessed at.
inline constexpr uint32_t kHeaderSize = 24;
inline constexpr uint32_t kHeaderFlags = 3;

// ---- Records -----------------------------------------------------------------------------------

// Field flag 3 has never been seen: a record that uses it is refused (packet_reader).

// ---- What we write for a table ----------------------------------------------------------------

/// PROVFLAGS on primary-key fields: in update (1), in where (2), in key (4). Written first.
inline constexpr uint16_t kProvFlagsType = 0x8001;
inline constexpr int64_t kKeyProvFlags = 7;
/// Dataset properties: PRIMARY_KEY (when there is a key) with 2-byte elements, then LCID.
inline constexpr uint16_t kPrimaryKeyElementSize = 2;
inline constexpr int64_t kLcid = 1033;
/// WIDTH written after SUBTYPE on every blob and memo: the blob size the table query declares.
inline constexpr int64_t kBlobWidth = 1;
/// The engine's largest string field, in bytes. CHAR/VARCHAR columns whose UTF-16 width would
/// exceed it go out as WideText memos (a WIDTH is 16 bits anyway).
inline constexpr uint32_t kMaxStringWidth = 8192;
/// A TIME value outside 00:00:00 ... 24:00:00 cannot be sent: the write fails.
inline constexpr int64_t kLargestTimeMs = 86'400'000;
// Made where they apply (column_mapping, packet_values), each with the other choice beside it:
// NOT NULL columns without a default that the server does not fill get the required
// attribute; MySQL's zero dates ('0000-00-00', or a zero month or day) have no day number and
// are sent as null; field names go out in the ANSI code page.

// ---- Reading a delta ---------------------------------------------------------------------------

/// What a row, or a row and the one after it, mean in a delta.
enum class DeltaRule {
  kSkip,             ///< no change (unmodified, unused slot, inserted and deleted again)
  kInsert,           ///< insert this row; its flag-2 fields are null
  kInsertOverFirst,  ///< insert the second row; its flag-2 fields come from the first row
  kModify,           ///< locate by the first row, set the second row's flag-0/1 fields
  kDelete,           ///< delete the row located by this row's values
  kDeleteFirst,      ///< delete the row located by the first row's values
};

struct DeltaMatch {
  DeltaRule rule;
  int rows;  ///< rows used: 1 or 2; the last of them carries the change's record number
};

/// Matches the statuses of a row and of the one after it (none at the end). Null: the
/// combination is not one we accept, and the whole delta is refused. CHANGE_LOG is ignored.
std::optional<DeltaMatch> MatchDeltaRows(uint8_t status, std::optional<uint8_t> next_status);

// ---- The apply-updates error packet (no real one has been captured) ---------------------------

/// The fields appended to the delta's fields, in this order.
inline constexpr std::string_view kErrorRecordNo = "ERROR_RECORDNO";
inline constexpr std::string_view kErrorResponse = "ERROR_RESPONSE";
inline constexpr std::string_view kErrorMessage = "ERROR_MESSAGE";
inline constexpr std::string_view kErrorContext = "ERROR_CONTEXT";
inline constexpr std::string_view kErrorCategory = "ERROR_CATEGORY";
inline constexpr std::string_view kErrorCode = "ERROR_CODE";
/// ERROR_MESSAGE and ERROR_CONTEXT: 8-bit strings of this width, 2-byte length.
inline constexpr int64_t kErrorTextWidth = 1024;
/// ERROR_RESPONSE: the change was skipped.
inline constexpr int64_t kErrorResponseSkipped = 0;

}  // namespace dataset::packet_policy
