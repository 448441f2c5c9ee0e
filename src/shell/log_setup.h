#pragma once

namespace shell {

/// Sends Qt's own messages (warnings of its platform plugins, say) through the log, as
/// component "qt". Call before the application object is made.
void RouteQtMessagesToLog();

/// Qt wants a private runtime directory and warns on every start without one. Where
/// $XDG_RUNTIME_DIR is not set (a service, a container, a test), this makes one under /tmp
/// (mode 0700) and sets it; the directory goes when this object does.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  char path_[64] = {};
};

}  // namespace shell
