// The README's Limits table is what vornhold-limits-table prints from the defaults in the code.

#include "server/limits_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

/// The README's table: from its header row to the first line that is not a row.
std::string ReadmeTable() {
  std::ifstream in(std::string(VORNHOLD_SOURCE_DIR) + "/README.md");
  std::string line, table;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "| what | limit | beyond it |") inside = true;
    if (!inside) continue;
    if (line.empty() || line[0] != '|') break;
    table += line + "\n";
  }
  return table;
}

TEST(LimitsTable, TheReadmeStatesTheDefaultsTheCodeHas) {
  const std::string readme = ReadmeTable();
  ASSERT_FALSE(readme.empty()) << "README.md has no Limits table";
  EXPECT_EQ(readme, server::LimitsTable())
      << "paste the output of vornhold-limits-table into README.md's Limits table";
}

}  // namespace
