// The console on the real program's admin port: each route against a table with real images,
// paging through a few hundred rows, and the login a users file asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using testing_support::Eventually;
using testing_support::HttpClient;
using testing_support::HttpHeaders;
using testing_support::HttpResponse;
using testing_support::Sandbox;
using testing_support::ServerProcess;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Program() {
  const char* bin = std::getenv("VORNHOLD_BIN");
  return bin && *bin ? bin : VORNHOLD_PROGRAM;
}

/// Empties the table and stores `rows` (key, picture; nullopt for a null picture).
void Store(const std::vector<std::pair<int, std::optional<std::string>>>& rows) {
  auto c = Sandbox::Get().Connect();
  testing_support::ResetPictures(*c, {});
  for (const auto& [key, picture] : rows) {
    db::Value k = int64_t{key};
    db::Value p = picture ? db::Value(*picture) : db::Value(std::monostate{});
    c->Execute("INSERT INTO pictures (Primary_key, Picture) VALUES (?, ?)", {&k, &p},
               {false, true});
  }
}

/// The program with its admin listener on, and `extra` settings.
class Console {
 public:
  explicit Console(const std::string& extra = "") {
    port_ = testing_support::FreePort();
    server_ =
        std::make_unique<ServerProcess>("[admin]\nport = " + std::to_string(port_) + "\n" + extra);
    EXPECT_TRUE(Eventually([&] { return testing_support::Accepts(port_); })) << server_->Output();
  }
  ~Console() { EXPECT_EQ(server_->Stop(), 0) << server_->Output(); }
  HttpResponse Get(const std::string& target, const HttpHeaders& headers = {},
                   std::string_view method = "GET") {
    return HttpClient(port_, "127.0.0.1", std::chrono::seconds(30))
        .Request(method, target, {}, headers);
  }
  uint16_t port() const { return port_; }
  uint16_t tcp_port() const { return server_->tcp_port(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

QImage Decoded(const std::string& bytes) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

TEST(ConsoleRoutes, AnswerEachKeyAndTypeAsStored) {
  const std::string png = testing_support::Png(640, 480);
  const std::string jpeg = testing_support::Jpeg(300, 900);
  const std::string bmp = testing_support::Encoded(testing_support::Drawing(40, 30, false), "BMP");
  const std::string bomb = testing_support::BombPng(60000, 60000, 4);
  Store({{1, png},
         {2, jpeg},
         {3, "row3 is no image"},
         {4, std::nullopt},
         {5, testing_support::Gif()},
         {6, bomb},
         {-5, bmp},
         {7, ""}});
  Console console;

  struct Case {
    std::string target;
    int status;
    std::string type;  // the Content-Type's start
    std::optional<std::string> body;
    std::string disposition;  // the file name's part, when the answer has one
  };
  const std::vector<Case> cases = {
      {"/pictures/1", 200, "image/png", png, "picture-1.png"},
      {"/pictures/2", 200, "image/jpeg", jpeg, "picture-2.jpg"},
      {"/pictures/3", 200, "application/octet-stream", "row3 is no image", "picture-3.bin"},
      {"/pictures/5", 200, "image/gif", testing_support::Gif(), "picture-5.gif"},
      {"/pictures/6", 200, "image/png", bomb, ""},
      {"/pictures/-5", 200, "image/bmp", bmp, "picture--5.bmp"},
      {"/pictures/7", 200, "application/octet-stream", "", ""},
      {"/pictures/4", 404, "text/plain", std::nullopt, ""},
      {"/pictures/99", 404, "text/plain", std::nullopt, ""},
      {"/pictures/2147483647", 404, "text/plain", std::nullopt, ""},
      {"/pictures/2147483648", 400, "text/plain", std::nullopt, ""},
      {"/pictures/-2147483649", 400, "text/plain", std::nullopt, ""},
      {"/pictures/abc", 400, "text/plain", std::nullopt, ""},
      {"/pictures/1.0", 400, "text/plain", std::nullopt, ""},
      {"/pictures/01", 400, "text/plain", std::nullopt, ""},
      {"/pictures/+1", 400, "text/plain", std::nullopt, ""},
      {"/pictures/1%20OR%201=1", 400, "text/plain", std::nullopt, ""},
      {"/pictures/", 400, "text/plain", std::nullopt, ""},
      {"/pictures/null", 400, "text/plain", std::nullopt, ""},
      {"/pictures/4/thumbnail", 404, "text/plain", std::nullopt, ""},
      {"/pictures/x/thumbnail", 400, "text/plain", std::nullopt, ""},
      {"/pictures.json?limit=0", 400, "text/plain", std::nullopt, ""},
      {"/pictures.json?limit=1001", 400, "text/plain", std::nullopt, ""},
      {"/pictures.json?before=z", 400, "text/plain", std::nullopt, ""},
      {"/?before=1;DROP", 400, "text/plain", std::nullopt, ""},
      {"/nothing", 404, "text/plain", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = console.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type").rfind(c.type, 0), 0u) << c.target;
    if (c.body) EXPECT_TRUE(r.body == *c.body) << c.target << ": " << r.body.size() << " bytes";
    if (!c.disposition.empty()) {
      EXPECT_NE(r.Header("Content-Disposition").find("filename=\"" + c.disposition + "\""),
                std::string::npos)
          << c.target << ": " << r.Header("Content-Disposition");
    }
  }

  // HEAD tells the length without the bytes.
  const HttpResponse head = console.Get("/pictures/1", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(png.size()));

  // Thumbnails: images scaled, the others a placeholder.
  struct Thumb {
    int key;
    int width, height;  // 0: a placeholder
  };
  for (const Thumb& t : std::vector<Thumb>{
           {1, 200, 150}, {2, 67, 200}, {-5, 40, 30}, {5, 1, 1}, {3, 0, 0}, {6, 0, 0}, {7, 0, 0}}) {
    const HttpResponse r = console.Get("/pictures/" + std::to_string(t.key) + "/thumbnail");
    ASSERT_EQ(r.status, 200) << t.key << ": " << r.body;
    if (t.width == 0) {
      EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml") << t.key;
      EXPECT_EQ(r.Header("Vornhold-Thumbnail"), "placeholder") << t.key;
      continue;
    }
    const QImage image = Decoded(r.body);
    EXPECT_NEAR(image.width(), t.width, 1) << t.key;
    EXPECT_NEAR(image.height(), t.height, 1) << t.key;
  }

  // The index, newest first, with each row's size and type; a null picture has neither.
  const HttpResponse json = console.Get("/pictures.json");
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_NE(json.body.find("{\"key\":7,\"size\":0,\"type\":\"application/octet-stream\"},"
                           "{\"key\":6,\"size\":" +
                           std::to_string(bomb.size()) + ",\"type\":\"image/png\"}"),
            std::string::npos)
      << json.body;
  EXPECT_NE(json.body.find("{\"key\":4,\"size\":null,\"type\":null}"), std::string::npos);
  EXPECT_NE(json.body.find("{\"key\":-5,"), std::string::npos);
  EXPECT_NE(json.body.find("\"next\":null"), std::string::npos);

  // The page: the state and a cell for every row.
  const HttpResponse page = console.Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  for (int key : {7, 6, 5, 4, 3, 2, 1, -5}) {
    EXPECT_NE(page.body.find("data-key=\"" + std::to_string(key) + "\""), std::string::npos) << key;
  }
  EXPECT_NE(page.body.find("TCP/IP"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"database\">"), std::string::npos);

  // The other pages stay.
  EXPECT_EQ(console.Get("/metrics").status, 200);
}

TEST(ConsoleRoutes, APictureOfManyPiecesComesWholeAndTheIndexPagesThroughEveryRow) {
  std::vector<std::pair<int, std::optional<std::string>>> rows;
  std::string large(24 << 20, '\0');  // many pieces
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 8);
  rows.emplace_back(1000, large);
  for (int key = 1; key <= 300; ++key) rows.emplace_back(key * 3, "row" + std::to_string(key));
  Store(rows);
  Console console;

  const HttpResponse whole = console.Get("/pictures/1000");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), large.size());
  EXPECT_TRUE(whole.body == large);

  // The JSON index, 70 at a time, by its next key.
  std::vector<int> keys;
  std::string target = "/pictures.json?limit=70";
  for (int pages = 0; pages < 10; ++pages) {
    const HttpResponse r = console.Get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::regex key_re("\\{\"key\":(-?\\d+),");
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), key_re);
         it != std::sregex_iterator(); ++it) {
      keys.push_back(std::stoi((*it)[1]));
    }
    std::smatch next;
    ASSERT_TRUE(std::regex_search(r.body, next, std::regex("\"next\":(null|-?\\d+)")));
    if (next[1] == "null") break;
    target = "/pictures.json?limit=70&before=" + next[1].str();
  }
  std::vector<int> expected{1000};
  for (int key = 300; key >= 1; --key) expected.push_back(key * 3);
  EXPECT_EQ(keys, expected);

  // The page, 60 at a time, by its Older link.
  std::vector<int> shown;
  target = "/";
  for (int pages = 0; pages < 10; ++pages) {
    const HttpResponse r = console.Get(target);
    ASSERT_EQ(r.status, 200);
    const std::regex cell("data-key=\"(-?\\d+)\"");
    size_t on_page = 0;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), cell);
         it != std::sregex_iterator(); ++it, ++on_page) {
      shown.push_back(std::stoi((*it)[1]));
    }
    EXPECT_LE(on_page, 60u);
    std::smatch older;
    if (!std::regex_search(r.body, older, std::regex("id=\"older\" href=\"([^\"]+)\""))) break;
    target = older[1];
  }
  EXPECT_EQ(shown, expected);
}

TEST(ConsoleCli, GetsOneRowListsTheIndexAndTellsTheKeyItUploaded) {
  const std::string png = testing_support::Png(64, 48);
  std::string large(6 << 20, '\0');  // in many pieces from the listener and from the socket
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761u >> 13);
  Store({{1, png}, {2, "row2"}, {3, std::nullopt}, {-1, large}});
  Console console;
  char tmpl[] = "/tmp/vornhold-console-cli-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  struct Outcome {
    int code;
    std::string output;
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VORNHOLD_CLI_PROGRAM, "--admin-port", std::to_string(console.port()),
                               "--port", std::to_string(console.tcp_port())});
    const std::string log = (dir / "cli.log").string();
    const pid_t pid = testing_support::SpawnLogged(args, {}, log);
    return Outcome{testing_support::WaitForExit(pid, 120s), ReadFile(log)};
  };

  const Outcome got = run({"get", "1", "-o", (dir / "one.png").string()});
  EXPECT_EQ(got.code, 0) << got.output;
  EXPECT_TRUE(ReadFile(dir / "one.png") == png);
  const Outcome got_large = run({"get", "-o", (dir / "large.bin").string(), "-1"});
  EXPECT_EQ(got_large.code, 0) << got_large.output;
  EXPECT_TRUE(ReadFile(dir / "large.bin") == large);
  const Outcome none = run({"get", "3", "-o", (dir / "none.bin").string()});
  EXPECT_EQ(none.code, 1);
  EXPECT_FALSE(fs::exists(dir / "none.bin"));  // a refused key leaves no file
  const Outcome to_stdout = run({"get", "2"});
  EXPECT_EQ(to_stdout.code, 0);
  EXPECT_EQ(to_stdout.output, "row2");
  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  for (const Refused& r : std::vector<Refused>{
           {{"get", "3"}, 1, "404 Not Found: No picture is stored under 3"},
           {{"get", "x"}, 1, "400 Bad Request: The key is not a 32-bit integer"},
           {{"get"}, 2, "wrong number of arguments for get"},
           {{"list", "--everything"}, 2, "list takes only --provider"},
       }) {
    const Outcome o = run(r.args);
    EXPECT_EQ(o.code, r.code) << r.args[0] << ": " << o.output;
    EXPECT_NE(o.output.find(r.says), std::string::npos) << o.output;
  }

  const Outcome list = run({"list"});
  EXPECT_EQ(list.code, 0) << list.output;
  EXPECT_EQ(list.output, "3 null null\n2 4 application/octet-stream\n1 " +
                             std::to_string(png.size()) + " image/png\n-1 " +
                             std::to_string(large.size()) + " application/octet-stream\n");

  const std::string file = (dir / "upload.bin").string();
  std::ofstream(file, std::ios::binary) << std::string(3000, 'u');
  const Outcome up = run({"upload", file});
  EXPECT_EQ(up.code, 0) << up.output;
  std::smatch said;
  ASSERT_TRUE(std::regex_match(up.output, said, std::regex("stored 3000 bytes under key (\\d+)\n")))
      << up.output;
  bool found = false;
  for (const auto& [key, picture] : testing_support::ReadPictures(*Sandbox::Get().Connect())) {
    found = found || (key == std::stoi(said[1]) && picture == std::string(3000, 'u'));
  }
  EXPECT_TRUE(found) << "no row " << said[1] << " holds the upload";
  fs::remove_all(dir);
}

TEST(ConsoleLogin, AUsersFileGuardsTheConsoleAndPicturesButNotMetricsOrHealth) {
  Store({{1, testing_support::Png(50, 50)}});
  char tmpl[] = "/tmp/vornhold-console-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  const fs::path conf = dir / "add-user.conf";
  std::ofstream(conf) << "[auth]\nusers_file = users\n";
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  std::ofstream(dir / "password") << "correct horse\n";
  const std::string command =
      "VORNHOLD_SETTINGS='" + conf.string() + "' QT_QPA_PLATFORM=offscreen '" + Program() +
      "' --add-user alice < '" + (dir / "password").string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    Console console("[auth]\nusers_file = " + (dir / "users").string() + "\n");
    const HttpHeaders good = {{"Authorization", "Basic YWxpY2U6Y29ycmVjdCBob3JzZQ=="}};
    const HttpHeaders wrong = {{"Authorization", "Basic YWxpY2U6d3Jvbmc="}};  // alice:wrong
    const HttpHeaders broken = {{"Authorization", "Basic !!!"}};
    for (const std::string target :
         {"/", "/pictures/1", "/pictures/1/thumbnail", "/pictures.json", "/pictures/x"}) {
      for (const HttpHeaders& refused : {HttpHeaders{}, wrong, broken}) {
        const HttpResponse r = console.Get(target, refused);
        EXPECT_EQ(r.status, 401) << target;
        EXPECT_EQ(r.Header("WWW-Authenticate").rfind("Basic realm=", 0), 0u) << target;
      }
      EXPECT_EQ(console.Get(target, good).status, target == "/pictures/x" ? 400 : 200) << target;
      // Taken again from what the console keeps, without a new check.
      EXPECT_EQ(console.Get(target, good).status, target == "/pictures/x" ? 400 : 200) << target;
    }
    EXPECT_EQ(console.Get("/metrics").status, 200);
    EXPECT_NE(console.Get("/healthz").status, 401);
  }
  fs::remove_all(dir);
}

}  // namespace
