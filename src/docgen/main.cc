// Writes the man pages into a folder, or prints the manual's settings reference.
//   vornhold-docgen man DIR
//   vornhold-docgen settings-reference

#include <cstdio>
#include <fstream>
#include <string>

#include "docgen/docgen.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "settings-reference" && argc == 2) {
    std::fputs(docgen::SettingsReference().c_str(), stdout);
    return 0;
  }
  if (what == "man" && argc == 3) {
    for (const docgen::ManPage& page : docgen::ManPages()) {
      const std::string path = std::string(argv[2]) + "/" + page.file;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << page.text;
      if (!out.flush()) {
        std::fprintf(stderr, "vornhold-docgen: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fputs("usage: vornhold-docgen man DIR | settings-reference\n", stderr);
  return 2;
}
