/*
 * Resolves a host name and opens a TCP connection to the first of its addresses that accepts,
 * within one deadline shared by all attempts. ConnectTcp makes a non-blocking socket per address,
 * binds it to a local address if asked, and lets ConnectOne wait for the outcome with poll. The
 * helpers report failure through errno values, which ConnectTcp turns into a ConnectError.
 */
#include "client/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

/// Connects `fd` (non-blocking) to `address` by the deadline; 0 or the errno that stopped it.
int ConnectOne(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    // Worked out again on each pass, so a signal that interrupts poll does not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    // POLLOUT says that the attempt is over, not that it succeeded; SO_ERROR holds the result,
    // such as ECONNREFUSED, or 0 when connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }
}

/// Binds `fd` to the numeric local address `source` of the same family.
bool BindSource(int fd, const std::string& source, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* local = nullptr;
  if (::getaddrinfo(source.c_str(), nullptr, &hints, &local) != 0 || !local) {
    // getaddrinfo reports through its own return codes, while the caller reads errno.
    errno = EADDRNOTAVAIL;
    return false;
  }
  const bool bound = ::bind(fd, local->ai_addr, local->ai_addrlen) == 0;
  ::freeaddrinfo(local);
  return bound;
}

}  // namespace

int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               bool nonblocking, const std::string& source) {
  const std::string where = host + " port " + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found) {
    // AI_ADDRCONFIG hides loopback addresses on a host with no other interface.
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
      throw ConnectError("cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
  }
  // Started after the name lookup, so the time that takes is not counted.
  const auto deadline = Clock::now() + timeout;
  int err = 0;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking from the start, whatever the caller wants, because a blocking connect could
    // outlast the deadline.
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (!source.empty() && !BindSource(fd, source, a->ai_family)) {
      err = errno;
      ::close(fd);
      throw ConnectError("cannot connect from " + source + ": " + std::strerror(err));
    }
    err = ConnectOne(fd, *a, deadline);
    if (err == 0) {
      ::freeaddrinfo(found);
      if (!nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Turns off Nagle's algorithm, which can hold back a small write until earlier data is
      // acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    // The deadline is common to all addresses, so the remaining ones would have no time left.
    if (err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (err == ETIMEDOUT) {
    throw ConnectError("cannot connect to " + where + ": no answer within " +
                       std::to_string(timeout.count()) + " ms");
  }
  throw ConnectError("cannot connect to " + where + ": " + std::strerror(err));
}

}  // namespace client
