#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "cli/run.h"

int main(int argc, char** argv) {
  // A server that closes its end makes a write fail with EPIPE, reported as an error, rather
  // than end the program silently.
  ::signal(SIGPIPE, SIG_IGN);
  return cli::Run(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
