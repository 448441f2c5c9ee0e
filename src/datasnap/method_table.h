#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/instance_limit.h"
#include "datasnap/value.h"
#include "rtl/exception.h"

namespace datasnap {

/// A failure of the framework itself, with a DBX error code ("TDBXError").
class DbxError : public rtl::Exception {
 public:
  DbxError(int code, const std::string& message)
      : rtl::Exception("TDBXError", message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

/// DBX error codes the framework raises.
namespace dbx_code {
inline constexpr int kInvalidHandle = 4;
inline constexpr int kMethodFailed = 5;  ///< any exception a method raises
inline constexpr int kInvalidArgument = 29;
inline constexpr int kInvalidOperation = 30;
inline constexpr int kVendorError = 101;  ///< a database-layer error
inline constexpr int kServerMethodMissing = 105;
}  // namespace dbx_code

struct ServerClass;

/// One row of the method table: a remote name, its parameters and the function to call.
struct Method {
  /// The class part and the method part of the remote name, as registered.
  std::string class_name;
  std::string method_name;
  /// Parameters in ordinal order; a return value, if any, comes last.
  std::vector<Param> params;
  /// Runs the method on `instance` (null for classes without instances). `args` holds one value
  /// per parameter, in ordinal order; the method fills the out, in/out and return slots.
  std::function<void(void* instance, std::vector<Value>& args)> invoke;
  /// The class the method belongs to; set when the class is registered.
  const ServerClass* owner = nullptr;

  std::string remote_name() const { return class_name + "." + method_name; }
  /// True when a reply carries a row: some parameter is out, in/out or the return value.
  bool has_outputs() const;
};

/// A remote-callable class: how to make an instance, and its methods.
struct ServerClass {
  std::string name;
  /// Constructs one instance with no owner; throws when construction fails. Empty for classes
  /// whose methods need no instance (the built-in ones).
  std::function<std::shared_ptr<void>()> create;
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

 private:
  InstanceLimit* instance_limit_ = nullptr;
  std::vector<std::unique_ptr<ServerClass>> classes_;
  /// Lower-cased remote name to method.
  std::map<std::string, const Method*, std::less<>> by_name_;
};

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
  /// Runs `method` on this session's instance (Prepare first if needed). Exceptions pass.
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
