#pragma once

// The errors of the DBX framework as clients see them: the class name they travel under, their
// codes and their fixed texts. Every transport and every layer that raises one takes it from here.

#include <string>
#include <string_view>

#include "rtl/echo.h"
#include "rtl/exception.h"

namespace datasnap {

/// The class name of the framework's own errors, and of the database layer's.
inline constexpr std::string_view kDbxErrorClass = "TDBXError";

/// DBX error codes.
namespace dbx_code {
inline constexpr int kNone = 0;           ///< what the refusal of a login carries
inline constexpr int kInvalidHandle = 4;  ///< a command handle the connection does not hold
inline constexpr int kMethodFailed = 5;   ///< any exception a method (or a module's making) raises
inline constexpr int kConnectionFailed = 21;  ///< a transport cannot listen or start
inline constexpr int kInvalidArgument = 29;
inline constexpr int kInvalidOperation = 30;  ///< a request or command this server does not serve
inline constexpr int kVendorError = 101;      ///< a database-layer error
inline constexpr int kServerMethodMissing = 105;
}  // namespace dbx_code

/// Fixed texts of the framework's errors.
namespace dbx_text {
inline constexpr std::string_view kInvalidParameter = "Invalid parameter data";
inline constexpr std::string_view kInvalidHandle = "Invalid command handle";
inline constexpr std::string_view kUnsupported = "Unsupported request";
/// Follows the remote name as the caller spelled it.
inline constexpr std::string_view kMethodNotFoundSuffix =
    " method not found in the server method list";
/// The message of an exception that carries none (not a std::exception).
inline constexpr std::string_view kUnknownException = "Unknown exception";
/// The class name of an exception that does not say its own (not an rtl::Exception).
inline constexpr std::string_view kUnnamedExceptionClass = "Exception";
/// A client whose credentials were rejected; every request after its connect gets this (code
/// kNone), and then the connection ends. The platform's clients know the text as it is, its
/// grammar included.
inline constexpr std::string_view kCredentialsRejected =
    "Authentication manager rejected user credentials. This may due to invalid combination of "
    "DS user name and password";
/// A transport's port is taken.
inline constexpr std::string_view kAddressInUse =
    "Could not bind socket. Address and port are already in use.";
}  // namespace dbx_text

/// A failure of the framework itself, with a DBX error code (class kDbxErrorClass).
class DbxError : public rtl::Exception {
 public:
  DbxError(int code, const std::string& message)
      : rtl::Exception(std::string(kDbxErrorClass), message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

/// "<Class>.<name> method not found in the server method list", spelled as requested.
inline std::string MethodNotFoundText(std::string_view requested) {
  return rtl::Echo(requested) + std::string(dbx_text::kMethodNotFoundSuffix);
}

/// The refusal of an argument that is not of its parameter's type.
inline DbxError InvalidParameterError() {
  return DbxError(dbx_code::kInvalidArgument, std::string(dbx_text::kInvalidParameter));
}

}  // namespace datasnap
