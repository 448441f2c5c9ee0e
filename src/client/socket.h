#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace client {

/// The server could not be reached: an unknown host, a refused or unreachable address, or no
/// answer to the connect in time.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The server was reached but did not answer in time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A TCP socket connected to `host` (a name or a numeric IPv4 or IPv6 address) on `port`: each
/// address the name resolves to is tried in turn, all within `timeout`. The socket is
/// non-blocking when `nonblocking`, else blocking; TCP_NODELAY is set. Throws ConnectError
/// naming the host, the port and the reason of the last address tried. A non-empty `source` (a
/// numeric local address) is bound before connecting, so a test can stand for another host.
int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               bool nonblocking, const std::string& source = {});

}  // namespace client
