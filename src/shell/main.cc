#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "shell/application.h"

int main(int argc, char** argv) {
  (void)argc;
  return shell::Run(argv[0]);
}
