#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "datasnap/method_table.h"

namespace datasnap {

/// A listener that serves the server's methods: started and stopped by the server.
class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  /// Starts listening; throws when it cannot, leaving nothing open.
  virtual void Start(const MethodTable& table) = 0;
  /// Stops listening, ends every connection and waits for every running call.
  virtual void Stop() = 0;
};

/// The remote-call server: its method table and the start and stop of its transports.
class DSServer {
 public:
  DSServer() = default;
  ~DSServer();
  DSServer(const DSServer&) = delete;
  DSServer& operator=(const DSServer&) = delete;

  /// The built-in classes, registered before any server class.
  void SetBuiltinClasses(std::function<std::vector<ServerClass>(const MethodTable&)> builtins);
  void AddTransport(ServerTransport* transport) { transports_.push_back(transport); }
  /// Adds a class to the method table the server builds when it starts.
  void AddClass(ServerClass cls) { classes_.push_back(std::move(cls)); }
  /// Caps the module instances every transport's sessions make (null: no cap); it must outlive
  /// the server.
  void SetInstanceLimit(InstanceLimit* limit) { instance_limit_ = limit; }
  /// Counts every transport's calls (null: not counted); it must outlive the server.
  void SetStats(rtl::LiveStats* stats) { stats_ = stats; }

  /// Builds the method table (built-in classes first, then the added classes in the order they
  /// were added), then starts the transports in the order they were attached. If any step
  /// fails, the transports already started are stopped again and the failure passes on.
  void Start();
  /// Stops the transports in reverse order and drops the method table.
  void Stop();
  bool started() const { return started_; }

  const MethodTable& table() const { return table_; }

 private:
  std::function<std::vector<ServerClass>(const MethodTable&)> builtins_;
  std::vector<ServerTransport*> transports_;
  std::vector<ServerClass> classes_;
  MethodTable table_;
  InstanceLimit* instance_limit_ = nullptr;
  rtl::LiveStats* stats_ = nullptr;
  std::vector<ServerTransport*> running_;
  bool started_ = false;
};

}  // namespace datasnap
