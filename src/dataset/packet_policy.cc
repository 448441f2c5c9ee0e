/*
 * Decides from one status byte, and for first versions also from the next row's, which change the
 * rows make and how many of them it uses. A caller steps on by that number.
 */
#include "dataset/packet_policy.h"

namespace dataset::packet_policy {

std::optional<DeltaMatch> MatchDeltaRows(uint8_t status, std::optional<uint8_t> next) {
  using namespace record_status;
  switch (status) {
    case kUnmodified:
    case kUnused:
    case kInserted | kDeleted:              // 0x06: inserted, then deleted
    case kInserted | kModified | kDeleted:  // 0x0E: edited, then deleted
      return DeltaMatch{DeltaRule::kSkip, 1};
    case kInserted:
      return DeltaMatch{DeltaRule::kInsert, 1};
    case kDeleted:
      return DeltaMatch{DeltaRule::kDelete, 1};
    case kOriginal:
      // An empty `next` equals no status, so a first version at the end of the delta is refused.
      if (next == kModified) return DeltaMatch{DeltaRule::kModify, 2};
      // Tests the bit alone, so 0x06 or 0x0E after the first version also deletes.
      if (next && (*next & kDeleted)) return DeltaMatch{DeltaRule::kDeleteFirst, 2};
      return std::nullopt;
    case kOriginal | kInserted:  // 0x05: an inserted row's first version, then its new one
      if (next == (kInserted | kModified) || next == (kOriginal | kInserted | kModified)) {
        return DeltaMatch{DeltaRule::kInsertOverFirst, 2};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace dataset::packet_policy
