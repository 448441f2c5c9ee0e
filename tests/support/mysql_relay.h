#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

/// A TCP relay between MySQL clients and a server on loopback that can end the link around one
/// statement, as a network or a dying server would: it reads the client's packets, and the first
/// statement whose text contains the armed pattern (a query, or a prepared statement's execute)
/// is the cut. kBefore drops it and closes both sides; kAfter forwards it, closes the client's
/// side at once, and lets the server finish it (its answer is dropped). Every other byte passes
/// unchanged; connections made after the cut are relayed as usual. Plain MySQL only (no TLS, no
/// compression).
class MysqlRelay {
 public:
  enum class Cut { kBefore, kAfter };
  /// Listens on a free loopback port and relays to 127.0.0.1:`server_port`.
  explicit MysqlRelay(unsigned server_port);
  ~MysqlRelay();
  MysqlRelay(const MysqlRelay&) = delete;
  MysqlRelay& operator=(const MysqlRelay&) = delete;

  unsigned port() const { return port_; }
  /// Cuts the link at the next statement whose text contains `pattern` (once).
  void Arm(std::string pattern, Cut cut);
  /// Whether the armed cut has happened.
  bool cut_done() const { return cut_done_; }

 private:
  struct Link;
  void Accept();
  void ClientToServer(std::shared_ptr<Link> link);
  void ServerToClient(std::shared_ptr<Link> link);

  unsigned server_port_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_done_{false};
  std::mutex mutex_;
  std::string pattern_;
  Cut cut_ = Cut::kAfter;
  bool armed_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
