#pragma once

#include <functional>
#include <string>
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

/// Registers one remote-callable class with the server. Its OnGetClass handler supplies the
/// class when the server starts.
class DSServerClass {
 public:
  /// `persistent_class` is in-out: the handler sets it to the class to expose.
  using GetClassEvent =
      std::function<void(DSServerClass& sender, const ServerClass*& persistent_class)>;

  /// Called once, on the main thread, while the server starts.
  GetClassEvent OnGetClass;
  /// One instance per server connection.
  std::string LifeCycle = "Session";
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
  void AddServerClass(DSServerClass* server_class) { classes_.push_back(server_class); }
  /// Caps the module instances every transport's sessions make (null: no cap); it must outlive
  /// the server.
  void SetInstanceLimit(InstanceLimit* limit) { instance_limit_ = limit; }

  /// Builds the method table (built-in classes first, then each server class as its OnGetClass
  /// handler answers), then starts the transports in the order they were attached. If any step
  /// fails, the transports already started are stopped again and the failure passes on.
  void Start();
  /// Stops the transports in reverse order and drops the method table.
  void Stop();
  bool started() const { return started_; }

  const MethodTable& table() const { return table_; }

 private:
  std::function<std::vector<ServerClass>(const MethodTable&)> builtins_;
  std::vector<ServerTransport*> transports_;
  std::vector<DSServerClass*> classes_;
  MethodTable table_;
  InstanceLimit* instance_limit_ = nullptr;
  std::vector<ServerTransport*> running_;
  bool started_ = false;
};

}  // namespace datasnap
