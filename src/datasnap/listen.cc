/*
 * Opens listening TCP sockets on one address or on both IP families, and turns failures into
 * exceptions that say what went wrong and where. Listen does the socket steps and tells a missing
 * family (no error, no acceptor) from a real failure. ListenOnBothFamilies and ListenOn call it
 * and read that result differently: the first goes on without the family, the second treats it as
 * an error. Throw composes the message for the other failures. RunHandlers then keeps a thread
 * serving the io_context when handlers throw.
 */
#include "datasnap/listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>

#include "datasnap/dbx_errors.h"
#include "datasnap/failure_report.h"
#include "rtl/exception.h"

namespace datasnap {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

/// Attempts at a port free on both families when any port will do.
constexpr int kFreePortAttempts = 20;

/// Opens a listening socket into `out`. Leaves `out` empty and returns no error when the host has
/// no such address family, or IPv6 present but not configured.
error_code Listen(net::io_context& ioc, tcp::endpoint endpoint, int backlog,
                  std::optional<tcp::acceptor>& out) {
  error_code ec;
  tcp::acceptor acceptor(net::make_strand(ioc));
  acceptor.open(endpoint.protocol(), ec);
  if (ec == net::error::address_family_not_supported ||
      (endpoint.address().is_v6() && ec == boost::system::errc::protocol_not_supported)) {
    return {};
  }
  if (ec) return ec;
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  // A failure to set either option is not fatal; whether the address can be had is left to bind.
  ec = {};
  acceptor.bind(endpoint, ec);
  if (ec == boost::system::errc::address_not_available && endpoint.address().is_v6()) return {};
  if (ec) return ec;
  acceptor.listen(backlog, ec);
  if (ec) return ec;
  // Handed over only once it listens. On every earlier return the local acceptor's destructor
  // closes the socket.
  out.emplace(std::move(acceptor));
  return {};
}

/// "0.0.0.0 port 211", "[::] port 211": which socket the failure was for.
std::string Where(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + " port " +
         std::to_string(endpoint.port());
}

/// The failure to listen on `endpoint`: its own words, then the cause where one is known, then
/// the address and port.
[[noreturn]] void Throw(const error_code& ec, const tcp::endpoint& endpoint, ListenFailure fail) {
  std::string tail = ListenCause(ec, endpoint.port());
  if (!tail.empty()) tail.insert(0, " ");
  tail += " Address " + Where(endpoint) + ".";
  if (ec == net::error::address_in_use) {
    throw DbxError(dbx_code::kConnectionFailed, std::string(dbx_text::kAddressInUse) + tail);
  }
  if (fail) {
    try {
      // `fail` is expected to throw. An rtl::Exception is rebuilt with the same class name and
      // origin and the tail added to its message; another type passes through unchanged, and if
      // `fail` returns, the general error below is thrown.
      fail(ec);
    } catch (const rtl::Exception& e) {
      std::string message = e.what();
      if (!message.empty() && message.back() != '.') message += '.';
      throw rtl::Exception(e.class_name(), message + tail, e.origin());
    }
  }
  throw DbxError(dbx_code::kConnectionFailed,
                 "Could not bind socket. " + ec.message() + "." + tail);
}

}  // namespace

std::string ListenCause(const boost::system::error_code& ec, uint16_t port) {
  // Port 211 with access denied gets the explanation; port 8080 does not, nor does port 0, where
  // the system picks the port.
  if (ec != net::error::access_denied || port == 0 || port >= kFirstUnprivilegedPort) return {};
  return "Ports below " + std::to_string(kFirstUnprivilegedPort) +
         " may be bound only with the capability CAP_NET_BIND_SERVICE (which the systemd unit "
         "grants) or as root; grant it or choose a port of " +
         std::to_string(kFirstUnprivilegedPort) + " or above.";
}

Listening ListenOnBothFamilies(net::io_context& ioc, uint16_t port, int backlog,
                               ListenFailure fail) {
  for (int attempt = 0;; ++attempt) {
    // Declared inside the loop so that a retry closes the IPv4 socket first and the next attempt
    // starts with none open.
    std::optional<tcp::acceptor> v4, v6;
    const tcp::endpoint v4_endpoint(net::ip::address_v4::any(), port);
    if (error_code ec = Listen(ioc, v4_endpoint, backlog, v4)) Throw(ec, v4_endpoint, fail);
    // With port 0 the system has just chosen the IPv4 port; IPv6 must ask for that same number.
    const uint16_t bound = v4 ? v4->local_endpoint().port() : port;
    const tcp::endpoint v6_endpoint(net::ip::address_v6::any(), bound);
    if (error_code ec = Listen(ioc, v6_endpoint, backlog, v6)) {
      // Any port would do: the one IPv4 got may be taken on IPv6, so try another.
      if (port == 0 && ec == net::error::address_in_use && attempt + 1 < kFreePortAttempts) {
        continue;
      }
      Throw(ec, v6_endpoint, fail);
    }
    Listening out;
    out.port = bound;
    for (auto* a : {&v4, &v6}) {
      if (*a) out.acceptors.push_back(std::move(**a));
    }
    return out;
  }
}

void LogListening(spdlog::logger& log, const char* what, const Listening& listening) {
  for (const tcp::acceptor& a : listening.acceptors) {
    error_code ec;
    const tcp::endpoint e = a.local_endpoint(ec);
    // A socket whose local endpoint cannot be read is left out of the log instead of failing the
    // caller.
    if (ec) continue;
    const std::string address = e.address().to_string();
    log.info("{} listening on {}:{}", what, e.address().is_v6() ? "[" + address + "]" : address,
             e.port());
  }
}

Listening ListenOn(net::io_context& ioc, const std::string& address, uint16_t port, int backlog,
                   ListenFailure fail) {
  if (address.empty()) return ListenOnBothFamilies(ioc, port, backlog, fail);
  error_code ec;
  // Only parses and never resolves names, so "localhost" is refused.
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) {
    throw DbxError(dbx_code::kConnectionFailed,
                   "Could not bind socket. '" + address + "' is not an IPv4 or IPv6 address");
  }
  std::optional<tcp::acceptor> acceptor;
  const tcp::endpoint endpoint(ip, port);
  ec = Listen(ioc, endpoint, backlog, acceptor);
  // Listen passes over a missing family quietly, but here one address was asked for, so having no
  // acceptor is a failure. It also guards the dereferences below.
  if (!ec && !acceptor) ec = net::error::address_family_not_supported;
  if (ec == boost::system::errc::address_not_available ||
      ec == net::error::address_family_not_supported) {
    throw DbxError(dbx_code::kConnectionFailed, "Could not bind socket. " + address +
                                                    " is not an address of this host (" +
                                                    ec.message() + ")");
  }
  if (ec) Throw(ec, endpoint, fail);
  Listening out;
  // Read back from the socket, because with port 0 the system chose the number.
  out.port = acceptor->local_endpoint().port();
  out.acceptors.push_back(std::move(*acceptor));
  return out;
}

void RunHandlers(net::io_context& ioc, const char* report) {
  for (;;) {
    try {
      // Returns normally when the io_context is stopped or out of work, which ends the loop. An
      // exception from a handler leaves run() instead and leads to another round.
      ioc.run();
      return;
    } catch (...) {
      // run() may be called again at once: the io_context is not stopped by a failed handler.
      ReportCaught(report);
    }
  }
}

}  // namespace datasnap
