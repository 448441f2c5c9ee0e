#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace datasnap::http {

class HttpConnection;

/// The live connections, so that stopping can close them all. Thread-safe.
class ConnectionSet {
 public:
  /// False once CloseAll has run: the connection is to close at once.
  bool Add(const std::shared_ptr<HttpConnection>& c);
  void Remove(const HttpConnection* c);
  /// Closes every live connection (each on its own strand), and every one added later.
  void CloseAll();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  bool closing_ = false;
  std::unordered_map<const HttpConnection*, std::weak_ptr<HttpConnection>> live_;
};

}  // namespace datasnap::http
