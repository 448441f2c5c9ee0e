#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/dbx_errors.h"
#include "datasnap/instance_limit.h"
#include "datasnap/value.h"
#include "rtl/live_stats.h"

namespace datasnap {

struct ServerClass;
class Client;

/// One row of the method table: a remote name, its parameters, the function to call and how the
/// transports offer it. Rows are made with ClassBuilder (method_binder.h).
struct Method {
  /// The class part and the method part of the remote name, as registered.
  std::string class_name;
  std::string method_name;
  /// Parameters in ordinal order; a return value, if any, comes last.
  std::vector<Param> params;
  /// Runs the method on `instance` (null for classes without instances). `args` holds one value
  /// per parameter, in ordinal order; the method fills the out, in/out and return slots. An
  /// argument of another type than its parameter's is refused with InvalidParameterError().
  std::function<void(void* instance, std::vector<Value>& args)> invoke;
  /// The class the method belongs to; set when the class is registered.
  const ServerClass* owner = nullptr;
  /// Offered over the DBX protocol (TCP and the tunnel); elsewhere it is "not found" there.
  bool offered_over_tcp = true;
  /// A call can wait on the database or on an instance, so it runs off the threads that serve
  /// connections.
  bool may_block = true;
  /// The row's number in its table, from 0 in the order registered: its slot in the live stats.
  size_t index = 0;

  std::string remote_name() const { return class_name + "." + method_name; }
  /// True when a reply carries a row: some parameter is out, in/out or the return value.
  bool has_outputs() const;
};

/// A remote-callable class: how to make an instance, and its methods.
struct ServerClass {
  std::string name;
  /// Constructs one instance for the client whose session needs it; throws when construction
  /// fails. Empty for classes whose methods need no instance (the built-in ones).
  std::function<std::shared_ptr<void>(Client&)> create;
  std::vector<Method> methods;
};

/// Every callable name of the server. Filled at start, on the main thread, then only read.
class MethodTable {
 public:
  /// Registers a class and all its methods. Later classes may not reuse a registered name.
  void AddClass(ServerClass cls);
  /// The method of `remote_name` ("Class.Method"), compared without regard to ASCII case; null
  /// when there is none.
  const Method* Find(std::string_view remote_name) const;
  const ServerClass* FindClass(std::string_view name) const;
  const std::vector<std::unique_ptr<ServerClass>>& classes() const { return classes_; }

  /// Caps the instances sessions of this table make (set at start; null: no cap).
  void set_instance_limit(InstanceLimit* limit) { instance_limit_ = limit; }
  InstanceLimit* instance_limit() const { return instance_limit_; }
  /// Where the calls of this table are counted (set at start; null: not counted).
  void set_stats(rtl::LiveStats* stats) { stats_ = stats; }
  rtl::LiveStats* stats() const { return stats_; }
  /// Rows registered, which number them 0 to method_count() - 1.
  size_t method_count() const { return by_name_.size(); }

 private:
  InstanceLimit* instance_limit_ = nullptr;
  rtl::LiveStats* stats_ = nullptr;
  std::vector<std::unique_ptr<ServerClass>> classes_;
  /// Lower-cased remote name to method.
  std::map<std::string, const Method*, std::less<>> by_name_;
};

}  // namespace datasnap
