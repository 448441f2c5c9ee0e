#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace dataset {

struct Change;

/// Whether the changes of a statement or transaction whose answer never came are in the table.
enum class Landed { kStored, kNotStored, kUnknown };

/// CRC-32 as MySQL's CRC32() computes it (the zlib polynomial), so a blob is compared with the
/// stored one without reading it back.
uint32_t Crc32(std::string_view bytes);

/// The link ended after `changes` were sent in one statement that commits by itself or in a
/// transaction whose COMMIT was on its way, and before the answer came. Asks the database over
/// `connection` (which connects again) what became of them, once the server has finished with
/// the old session (`session`, its id): a new row is recognised by its key (`key_column`, the
/// table's integer primary key, or SIZE_MAX for none) and its values
/// (binary blobs by length and CRC-32), a changed row by its values after and before, a deleted
/// row by its absence. All of them there is kStored, none of them kNotStored; a mix, a change
/// that cannot be recognised (a new row in a table without an integer primary key), a database
/// that cannot be reached, or an old session still at work after `wait` is kUnknown. Never
/// throws.
Landed SettleInDoubt(db::Connection& connection, const std::string& table,
                     const std::vector<db::Column>& columns, size_t key_column,
                     const std::vector<const Change*>& changes, unsigned long session,
                     std::chrono::milliseconds wait);

/// The error a call answers with when the outcome is unknown: the fixed text, the link's code.
db::Error OutcomeUnknown(const db::Error& cause);

}  // namespace dataset
