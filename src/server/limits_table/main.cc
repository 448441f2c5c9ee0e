// Prints doc/limits.md's Limits table from the defaults in the code; tests/server checks that
// the manual holds what this prints.

#include <cstdio>

#include "server/limits_table.h"

int main() {
  std::fputs(server::LimitsTable().c_str(), stdout);
  return 0;
}
