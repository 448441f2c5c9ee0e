#pragma once

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/dbx_errors.h"

namespace datasnap {

/// Throws what a transport reports for a failure to listen other than a taken port.
using ListenFailure = void (*)(const boost::system::error_code& ec);

/// Listening sockets, each on a strand of its own, and the port they share.
struct Listening {
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  uint16_t port = 0;
};

/// The lowest port an unprivileged process may bind (Linux's default
/// net.ipv4.ip_unprivileged_port_start).
inline constexpr uint16_t kFirstUnprivilegedPort = 1024;

/// What a failure to bind `port` says of its cause beyond its own words, as a sentence: for a
/// port below kFirstUnprivilegedPort refused, the capability it needs; else empty.
std::string ListenCause(const boost::system::error_code& ec, uint16_t port);

/// Listens on 0.0.0.0 and, where the host has IPv6, on :: (IPv6 only), both on `port`, with a
/// listen queue of `backlog`. Port 0 picks one free on both families. A taken port throws
/// DbxError dbx_text::kAddressInUse; any other failure goes to `fail`, which throws, or when null
/// throws DbxError "Could not bind socket. <reason>.". Either way the message goes on with the
/// cause where it is known (a port below kFirstUnprivilegedPort refused: the capability it
/// needs) and ends naming the address and port ("Address 0.0.0.0 port 211."), and nothing is
/// left listening.
Listening ListenOnBothFamilies(boost::asio::io_context& ioc, uint16_t port, int backlog,
                               ListenFailure fail = nullptr);

/// Writes one line per listening socket of `what` ("DataSnap TCP/IP", "HTTP"): its address and
/// port.
void LogListening(spdlog::logger& log, const char* what, const Listening& listening);
/// Listens on `address`, an IPv4 or IPv6 literal, alone; when it is empty, on both families as
/// ListenOnBothFamilies does. An address that is not a literal, or not one of this host's,
/// throws DbxError naming it.
Listening ListenOn(boost::asio::io_context& ioc, const std::string& address, uint16_t port,
                   int backlog, ListenFailure fail = nullptr);

/// Runs `ioc`'s handlers on the calling thread until it stops. What a handler throws is written
/// to standard error as `report` (ReportCaught) and costs only what that handler was doing; the
/// thread goes on.
void RunHandlers(boost::asio::io_context& ioc, const char* report);

}  // namespace datasnap
