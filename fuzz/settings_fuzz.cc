// The settings file parser on arbitrary text: it either gives settings or refuses with
// SettingsError, and what it gives is within the ranges it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    settings::Settings s = settings::Parse(text, "fuzz.conf");
    if (s.tcp_port == 0 || s.http_port == 0 || (s.db_port && *s.db_port == 0)) std::abort();
    if (s.db_host.empty()) std::abort();
  } catch (const settings::SettingsError&) {
  }
  return 0;
}
