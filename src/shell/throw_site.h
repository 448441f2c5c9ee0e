#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace shell {

/// Where an exception object was thrown: the module (executable or shared library) and the
/// code address within it, as the start-up error report names them.
struct ThrowSite {
  std::string module;
  std::uintptr_t address = 0;
};

/// The module's file name, for reports whose throw site is not known.
std::string ProgramModule();

/// The site of the most recent throw on this thread, if `e` is the object it threw. Throws
/// are recorded only where the program links with -Wl,--wrap=__cxa_throw (vh_shell asks for
/// it), and only for code compiled into the program.
std::optional<ThrowSite> WhereThrown(const std::exception& e);

}  // namespace shell
