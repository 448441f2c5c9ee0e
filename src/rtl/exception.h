#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

/// An exception that knows the class name callers see in error replies ("EReadError",
/// "EDatabaseError", ...). A remote call's failure is reported with class_name() and what().
class Exception : public std::runtime_error {
 public:
  Exception(std::string class_name, const std::string& message)
      : std::runtime_error(message), class_name_(std::move(class_name)) {}
  const std::string& class_name() const { return class_name_; }

 private:
  std::string class_name_;
};

}  // namespace rtl
