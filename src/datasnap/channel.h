#pragma once

#include <array>
#include <cstddef>

namespace datasnap {

/// The ways a client reaches the server's methods. Each has its share of the instance limit, its
/// own counts in the live stats and its label on the metrics page.
enum class Channel { kTcp = 0, kRest = 1, kTunnel = 2 };

/// How many channels there are: the size of every per-channel array.
inline constexpr size_t kChannelCount = 3;

/// One channel's names.
struct ChannelNames {
  Channel channel;
  /// In the call log and as the metrics' transport label: "tcp", "rest", "tunnel".
  const char* name;
  /// In the log of a login, for credentials sent in the DBX connect request.
  const char* login;
  /// In the log of a login, for credentials sent as HTTP Basic credentials (none over TCP/IP).
  const char* basic_login;
};

/// Every channel, in the order of its number.
inline constexpr std::array<ChannelNames, kChannelCount> kChannels = {{
    {Channel::kTcp, "tcp", "TCP/IP", nullptr},
    {Channel::kRest, "rest", "REST", "REST"},
    {Channel::kTunnel, "tunnel", "HTTP tunnel", "HTTP tunnel (Basic)"},
}};

constexpr size_t ChannelIndex(Channel channel) { return static_cast<size_t>(channel); }
constexpr const ChannelNames& NamesOf(Channel channel) { return kChannels[ChannelIndex(channel)]; }
/// "tcp", "rest" or "tunnel".
constexpr const char* ChannelName(Channel channel) { return NamesOf(channel).name; }

static_assert([] {
  for (size_t i = 0; i < kChannels.size(); ++i) {
    if (ChannelIndex(kChannels[i].channel) != i) return false;
  }
  return true;
}());

}  // namespace datasnap
