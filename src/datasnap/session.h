#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datasnap/client.h"
#include "datasnap/instance_limit.h"
#include "datasnap/method_table.h"
#include "datasnap/value.h"

namespace datasnap {

/// The module instances of one server connection (life cycle "Session"): one instance per class,
/// made when a call of that class is first prepared, released with the session. Each instance
/// is made for the session's client.
class Session {
 public:
  /// `channel` is how the client came, for its share of the table's instance limit. The session
  /// is its client's whole life (a TCP/IP connection, a tunnel session): the client, from
  /// `address`, ends when the session is closed.
  explicit Session(const MethodTable& table, Channel channel = Channel::kTcp,
                   std::string address = {});
  /// A session for one call of `client`, which lives on beyond it (a REST session), or lives for
  /// that call alone (a REST request naming no session).
  Session(const MethodTable& table, std::shared_ptr<Client> client);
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
  /// Releases every instance now (also done by the destructor), and with them what a client this
  /// session made keeps.
  void Close();
  /// Number of live instances.
  size_t instance_count() const { return instances_.size(); }

 private:
  const MethodTable& table_;
  Channel channel_;
  /// Whom the instances are made for.
  std::shared_ptr<Client> client_;
  /// The session made client_ and ends it when it closes.
  bool owns_client_;
  /// Each instance with the limit slot it holds; the instance goes first.
  struct Held {
    InstanceLimit::Slot slot;
    std::shared_ptr<void> instance;
  };
  std::map<const ServerClass*, Held> instances_;
};

}  // namespace datasnap
