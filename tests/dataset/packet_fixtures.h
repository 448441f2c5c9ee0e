#pragma once

// Where the captured data packets are, and small byte helpers the packet tests share.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace packet_test {

/// The fixtures live in tests/fixtures/datapacket/ of the checkout; VORNHOLD_DATAPACKET_FIXTURES
/// overrides. Throws, naming the directory, when it is not there.
inline std::filesystem::path FixtureDir() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("VORNHOLD_DATAPACKET_FIXTURES")) {
    dir = env;
  } else {
    // The build names the checkout (the environment may name another one).
    std::filesystem::path source = std::getenv("VORNHOLD_SOURCE_DIR")
                                       ? std::filesystem::path(std::getenv("VORNHOLD_SOURCE_DIR"))
#ifdef VORNHOLD_SOURCE_DIR
                                       : std::filesystem::path(VORNHOLD_SOURCE_DIR);
#else
                                       : std::filesystem::path(__FILE__)
                                             .parent_path()
                                             .parent_path()
                                             .parent_path();
#endif
    dir = source / "tests" / "fixtures" / "datapacket";
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::runtime_error("the data-packet fixtures directory " + dir.string() +
                             " is missing (set VORNHOLD_DATAPACKET_FIXTURES to where they are)");
  }
  return dir;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Fixture(std::string_view name) { return ReadFile(FixtureDir() / name); }

/// "96 19 E0 BD ..." (blanks and line breaks ignored) to bytes.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

/// A byte listing as the protocol notes print them: hex pairs and "quoted" ASCII, in any mix.
inline std::string FromListing(std::string_view listing) {
  std::string out, hex;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] != '"') {
      hex += listing[i];
      continue;
    }
    out += FromHex(hex);
    hex.clear();
    const size_t end = listing.find('"', i + 1);
    out += listing.substr(i + 1, end - i - 1);
    i = end;
  }
  return out + FromHex(hex);
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace packet_test
