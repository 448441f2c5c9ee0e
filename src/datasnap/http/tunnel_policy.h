#pragma once

// The HTTP tunnel's choices (no recording of tunnel traffic exists): URL parameters, answers,
// waits and session ids. When a capture shows otherwise, this is the file to edit. The path is
// http_policy::kTunnelContext; refusals reuse the REST texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datasnap::http::tunnel_policy {

/// Query keys naming the session, strongest first.
inline constexpr std::array<std::string_view, 3> kSessionKeys = {"dss", "sid", "SessionID"};
/// Query key of a read's byte count.
inline constexpr std::string_view kCountKey = "c";
/// A read's count when missing, not a number or <= 0: BufferKBSize KiB.
inline size_t DefaultCount(size_t buffer_kb) { return buffer_kb * 1024; }
/// A read never answers more than this.
inline constexpr size_t kMaxCount = size_t{1} << 20;

/// Session ids: random decimal integers in this range, unique among live sessions.
inline constexpr uint32_t kIdMin = 1;
inline constexpr uint32_t kIdMax = 2147483647;
/// The id that asks for a new session.
inline constexpr uint32_t kNewSession = 0;

/// {"response":[<bytes written>,"<session id>"]}
inline std::string WriteAnswer(size_t count, uint32_t id) {
  return "{\"response\":[" + std::to_string(count) + ",\"" + std::to_string(id) + "\"]}";
}

}  // namespace datasnap::http::tunnel_policy
