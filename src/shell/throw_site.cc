#include "shell/throw_site.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <typeinfo>

namespace {

/// The last throw on this thread: the exception object and the return address of the call.
struct LastThrow {
  const void* object = nullptr;
  void* address = nullptr;
};
thread_local LastThrow last_throw;

}  // namespace

// The linker sends every `throw` of the program here first (--wrap=__cxa_throw). Recording
// costs two stores; the throw itself goes on unchanged.
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  last_throw = {object, __builtin_return_address(0)};
  __real___cxa_throw(object, type, destroy);
}
}

namespace shell {

std::string ProgramModule() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(program_invocation_short_name) : exe.filename().string();
}

std::optional<ThrowSite> WhereThrown(const std::exception& e) {
  if (last_throw.object == nullptr || dynamic_cast<const void*>(&e) != last_throw.object) {
    return std::nullopt;
  }
  ThrowSite site;
  Dl_info info{};
  if (dladdr(last_throw.address, &info) && info.dli_fbase) {
    // Relative to the module's load address, so the figure is the same on every run.
    site.address = reinterpret_cast<std::uintptr_t>(last_throw.address) -
                   reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    std::string file = info.dli_fname ? info.dli_fname : "";
    site.module = file.empty() ? ProgramModule() : std::filesystem::path(file).filename().string();
  } else {
    site.address = reinterpret_cast<std::uintptr_t>(last_throw.address);
    site.module = ProgramModule();
  }
  return site;
}

}  // namespace shell
