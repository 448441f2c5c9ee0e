// The console as a browser shows it: headless Chromium loads the page from the real program and
// every thumbnail must have rendered (a natural width above 0), the placeholders of rows that are
// no image or a hostile one included; the page's download links give the stored bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/test_images.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::HttpClient;
using testing_support::Sandbox;
using testing_support::ServerProcess;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Debian's chromium, or the one $VORNHOLD_CHROMIUM names.
std::string Chromium() {
  const char* bin = std::getenv("VORNHOLD_CHROMIUM");
  return bin && *bin ? bin : "/usr/bin/chromium";
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornhold-browser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Runs Chromium headless on `args`; its exit code, and its output in `output`.
  int Run(std::vector<std::string> args, std::string& output) {
    // Root (as in a container) needs --no-sandbox; a profile of its own keeps runs apart.
    args.insert(args.begin(), {Chromium(), "--headless", "--no-sandbox", "--disable-gpu",
                               "--no-first-run", "--user-data-dir=" + (dir_ / "profile").string()});
    const fs::path log = dir_ / "chromium.log";
    const pid_t pid = testing_support::SpawnLogged(args, {}, log.string());
    const int code = testing_support::WaitForExit(pid, 120s);
    output = ReadFile(log);
    return code;
  }

  /// Whether Chromium starts here at all.
  bool Starts() {
    std::string out;
    return Run({"--dump-dom", "data:text/html,<p id=probe>ready</p>"}, out) == 0 &&
           out.find("<p id=\"probe\">ready</p>") != std::string::npos;
  }

  fs::path dir_;
};

TEST_F(Browser, EveryThumbnailOfTheConsoleRendersAndADownloadIsTheStoredBytes) {
  if (!Starts()) GTEST_SKIP() << "chromium cannot start here (" << Chromium() << ")";

  const std::map<int, std::string> pictures = {
      {1, testing_support::Png(800, 600)},
      {2, testing_support::Jpeg(600, 1000)},
      {3, "bytes that are no image"},
      {4, testing_support::BombPng(60000, 60000, 4)},
      {5, testing_support::Png(300, 300, true)},
  };
  {
    auto c = Sandbox::Get().Connect();
    testing_support::ResetPictures(*c, {});
    for (const auto& [key, bytes] : pictures) {
      db::Value k = int64_t{key};
      db::Value p = bytes;
      c->Execute("INSERT INTO pictures (Primary_key, Picture) VALUES (?, ?)", {&k, &p},
                 {false, true});
    }
  }
  const uint16_t admin = testing_support::FreePort();
  ServerProcess server("[admin]\nport = " + std::to_string(admin) + "\n");
  ASSERT_TRUE(testing_support::Eventually([&] { return testing_support::Accepts(admin); }))
      << server.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(admin) + "/";

  // The virtual time budget lets the page's script load every thumbnail before the DOM is
  // written out.
  std::string dom;
  ASSERT_EQ(Run({"--virtual-time-budget=30000", "--dump-dom", url}, dom), 0) << dom;
  const std::regex img("<img [^>]*>");
  std::vector<std::string> images;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), img); it != std::sregex_iterator();
       ++it) {
    images.push_back(it->str());
  }
  ASSERT_EQ(images.size(), pictures.size()) << dom;
  for (const std::string& tag : images) {
    EXPECT_NE(tag.find("data-state=\"loaded\""), std::string::npos) << tag;
    std::smatch width;
    ASSERT_TRUE(std::regex_search(tag, width, std::regex("data-natural-width=\"(\\d+)\""))) << tag;
    EXPECT_GT(std::stoi(width[1]), 0) << tag;
  }

  // Each download link the browser shows gives the stored bytes.
  const std::regex link("<a download=\"\" href=\"(/pictures/(\\d+))\">");
  size_t links = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    const auto r = HttpClient(admin).Request("GET", (*it)[1].str());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == pictures.at(std::stoi((*it)[2]))) << (*it)[1];
  }
  EXPECT_EQ(links, pictures.size()) << dom;

  // A picture of the page, for the documentation: VORNHOLD_CONSOLE_SCREENSHOT=path.
  if (const char* shot = std::getenv("VORNHOLD_CONSOLE_SCREENSHOT")) {
    std::string out;
    EXPECT_EQ(Run({"--virtual-time-budget=30000", "--window-size=1100,760", "--hide-scrollbars",
                   std::string("--screenshot=") + shot, url},
                  out),
              0)
        << out;
  }
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
