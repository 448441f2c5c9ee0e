#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasnap/channel.h"

namespace datasnap {

/// One client as the server tells clients apart: a TCP/IP connection, a tunnel session, a REST
/// session, or a REST request that names no session (which is a client for that one request
/// only). Code above the framework keeps its own objects with a client (Keep) without the
/// framework knowing what they are; they are released when the client ends: its connection
/// closes, its session ends or times out. A client is told apart from others by its identity
/// (the object itself). Thread-safe.
class Client {
 public:
  /// `lasting`: false for a REST request that names no session; such clients cannot be told
  /// apart from one another.
  Client(Channel channel, std::string address, bool lasting = true);
  /// Releases what is kept, the last kept first.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Channel channel() const { return channel_; }
  /// The address the client first came from, as the call log writes it.
  const std::string& address() const { return address_; }
  bool lasting() const { return lasting_; }

  /// The object kept under `key` (an address of the keeper's own), made by `make` on first
  /// need. `make` runs under the client's lock: it must not reach this client again.
  std::shared_ptr<void> Keep(const void* key, const std::function<std::shared_ptr<void>()>& make);
  template <class T>
  std::shared_ptr<T> Keep(const void* key, const std::function<std::shared_ptr<T>()>& make) {
    return std::static_pointer_cast<T>(
        Keep(key, std::function<std::shared_ptr<void>()>([&] { return make(); })));
  }
  /// Releases what is kept now (the connection ended while the object lingers); later Keep
  /// calls make anew.
  void Release();

 private:
  const Channel channel_;
  const std::string address_;
  const bool lasting_;
  /// Guards kept_.
  std::mutex mutex_;
  /// What keepers keep, in the order made.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> kept_;
};

}  // namespace datasnap
