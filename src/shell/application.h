#pragma once

namespace shell {

/// Brings the process up, serves until asked to stop, and takes it down again. Returns the
/// process's exit code: 0 after a normal stop, 1 after a failed start-up.
int Run(const char* argv0);

}  // namespace shell
