#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datasnap/ds_server.h"
#include "datasnap/method_table.h"

namespace datasnap::tcp {

/// The protocol spoken on one connection, as the transport sees it: bytes in, bytes out.
class ByteProtocol {
 public:
  virtual ~ByteProtocol() = default;
  /// Handles received bytes, appending what to send to `out`. False: close the connection once
  /// `out` is written.
  virtual bool Feed(std::string_view in, std::string& out) = 0;
  /// True while a message has begun and not ended; such a client is given a time limit.
  virtual bool mid_message() const = 0;
};

/// Makes the protocol of one new connection; the protocol owns the connection's session.
using ProtocolFactory = std::function<std::unique_ptr<ByteProtocol>(const MethodTable& table)>;

/// The DataSnap DBX protocol as a connection's ByteProtocol.
ProtocolFactory DbxProtocol();

/// The stored settings of the TCP/IP transport, and the limits we add.
struct TcpOptions {
  uint16_t port = 211;
  /// Worker threads, one per connected client for its whole connection.
  int max_threads = 10;
  /// Size of each worker's read buffer (BufferKBSize 1000).
  size_t read_buffer_bytes = 1000 * 1024;
  int listen_backlog = 15;
  /// A client that starts a message must finish it within this; an idle one may stay.
  std::chrono::milliseconds message_timeout{60000};
  /// A client that does not take our reply within this is dropped.
  std::chrono::milliseconds send_timeout{60000};
  /// How often Stop checks that every worker has finished.
  std::chrono::milliseconds stop_poll{500};
};

/// The TCP/IP transport: listeners on IPv4 and (where the host has it) IPv6, a pool of worker
/// threads made at start, and the set of live connections, so stopping is one call. A client
/// beyond the pool is not accepted: it waits in the listen queue until a worker is free.
class TcpServerTransport : public ServerTransport {
 public:
  TcpServerTransport(TcpOptions options, ProtocolFactory protocol);
  ~TcpServerTransport() override;
  TcpServerTransport(const TcpServerTransport&) = delete;
  TcpServerTransport& operator=(const TcpServerTransport&) = delete;

  void Start(const MethodTable& table) override;
  void Stop() override;

  /// Clients being served right now.
  size_t connection_count() const;
  /// The port the IPv4 listener is bound to (useful when options.port is 0).
  uint16_t bound_port() const { return bound_port_; }

 private:
  void AcceptLoop();
  void WorkerLoop();
  void Serve(int fd, std::vector<char>& buffer);
  void CloseListeners();

  TcpOptions options_;
  ProtocolFactory protocol_;
  const MethodTable* table_ = nullptr;

  std::vector<int> listeners_;
  /// Wakes the accepting thread when stopping.
  int wake_pipe_[2] = {-1, -1};
  uint16_t bound_port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  /// Accepted sockets waiting for their worker (at most one per free worker).
  std::deque<int> accepted_;
  /// Sockets being served, so Stop can end them.
  std::set<int> live_;
  int idle_workers_ = 0;
  int running_workers_ = 0;
  bool stopping_ = false;

  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace datasnap::tcp
