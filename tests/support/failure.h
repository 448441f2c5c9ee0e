#pragma once

#include <string>

#include "rtl/exception.h"

namespace testing_support {

/// What Failure gives when `f` returns normally.
inline constexpr const char* kNoFailure = "no failure";

/// Runs `f`, expecting an rtl::Exception; gives back "<class>: <message>", or kNoFailure when
/// nothing was thrown. Any other exception passes on.
template <typename F>
std::string Failure(F&& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return e.class_name() + ": " + e.what();
  }
  return kNoFailure;
}

}  // namespace testing_support
