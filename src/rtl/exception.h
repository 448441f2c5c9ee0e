#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

/// Where a failure arose, for the error replies that tell the kinds apart.
enum class ErrorOrigin {
  kProgram,   ///< the program itself, or a module's own checks
  kDatabase,  ///< the database layer: the client library or the server
};

/// An exception that knows the class name callers see in error replies ("EReadError",
/// "EDatabaseError", ...). A remote call's failure is reported with class_name() and what().
class Exception : public std::runtime_error {
 public:
  Exception(std::string class_name, const std::string& message,
            ErrorOrigin origin = ErrorOrigin::kProgram)
      : std::runtime_error(message), class_name_(std::move(class_name)), origin_(origin) {}
  const std::string& class_name() const { return class_name_; }
  ErrorOrigin origin() const { return origin_; }

 private:
  std::string class_name_;
  ErrorOrigin origin_;
};

}  // namespace rtl
