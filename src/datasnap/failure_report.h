#pragma once

namespace datasnap {

/// The most lines ReportCaught writes in one second.
inline constexpr int kLinesPerSecond = 10;

/// Writes one line about the exception being handled to the log, at error (standard error, the
/// journal under systemd): "<where>: <what>". For the places that catch what no connection or call
/// could handle (out of memory, no thread), so that the service goes on but the operator sees
/// it. Call it inside a catch block. At most 10 lines a second; those left out are counted in
/// the next line written. Never throws; formats without allocating, and writes the line itself
/// when even the log has no memory left.
void ReportCaught(const char* where) noexcept;

}  // namespace datasnap
