#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "datasnap/instance_limit.h"
#include "datasnap/method_table.h"
#include "datasnap/value.h"

namespace datasnap {

/// The module instances of one server connection (life cycle "Session"): one instance per class,
/// made when a call of that class is first prepared, released with the session.
class Session {
 public:
  /// `channel` is how the client came, for its share of the table's instance limit.
  explicit Session(const MethodTable& table, Channel channel = Channel::kTcp)
      : table_(table), channel_(channel) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const MethodTable& table() const { return table_; }

  /// The instance `method` runs on, constructing it on first need. A failed construction
  /// throws and leaves no instance, so the next call tries again. Beyond the instance limit it
  /// waits a short while for a free slot, then fails.
  void* Prepare(const Method& method);
  /// Runs `method` on this session's instance (Prepare first if needed). An argument count other
  /// than the parameter count is invalid parameter data. Exceptions pass.
  void Invoke(const Method& method, std::vector<Value>& args);
  /// Releases every instance now (also done by the destructor).
  void Close();
  /// Number of live instances.
  size_t instance_count() const { return instances_.size(); }

 private:
  const MethodTable& table_;
  Channel channel_;
  /// Each instance with the limit slot it holds; the instance goes first.
  struct Held {
    InstanceLimit::Slot slot;
    std::shared_ptr<void> instance;
  };
  std::map<const ServerClass*, Held> instances_;
};

}  // namespace datasnap
