#pragma once

#include <ostream>

namespace cli {

/// vornhold-cli: runs the command line's command, writes its output to `out` and messages to
/// `err`, and returns the exit code (ExitCode). `err_is_terminal` allows the progress bar.
int Run(int argc, char** argv, std::ostream& out, std::ostream& err, bool err_is_terminal);

}  // namespace cli
