/*
 * Gives tests a handle on the database server started for the run and small helpers to set up and
 * inspect its `pictures` table. The connection details come from a key=value file in the sandbox
 * folder, and from them come the parameters for each new connection. The table helpers work on a
 * connection the caller passes in, so a test can prepare rows, run the program and read the result
 * back over one connection.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace testing_support {

const Sandbox& Sandbox::Get() {
  // Initialised on the first call and shared afterwards; if the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const Sandbox sandbox = [] {
    const char* dir = std::getenv("VORNHOLD_TEST_SANDBOX");
    if (!dir)
      throw std::runtime_error("VORNHOLD_TEST_SANDBOX is not set: run the tests with ctest");
    return At(dir);
  }();
  return sandbox;
}

Sandbox Sandbox::At(const std::string& dir) {
  Sandbox s;
  s.dir = dir;
  std::ifstream f(s.dir + "/sandbox.env");
  if (!f) throw std::runtime_error("no sandbox running in " + s.dir);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so PASSWORD=a=b gives "a=b"; lines without '=' are skipped.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  s.socket = kv["SOCKET"];
  // A missing PORT reads as an empty string, on which stoul throws std::invalid_argument.
  s.port = static_cast<unsigned>(std::stoul(kv["PORT"]));
  s.password = kv["PASSWORD"];
  return s;
}

db::ConnectParams Sandbox::Params() const {
  db::ConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.password = password;
  return p;
}

std::unique_ptr<db::Connection> Sandbox::Connect() const {
  return std::make_unique<db::Connection>(Params());
}

void RefuseInserts(db::Connection& c, bool on) {
  // Dropping first lets either state be requested repeatedly, since creating an existing trigger
  // is an error.
  c.Execute("DROP TRIGGER IF EXISTS `pictures_refused`", {});
  if (on) {
    c.Execute(
        "CREATE TRIGGER `pictures_refused` BEFORE INSERT ON `pictures` FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Inserts are refused here'",
        {});
  }
}

void ResetPictures(db::Connection& c, const std::vector<int>& keys) {
  // Must come before the inserts below, which the trigger would refuse.
  RefuseInserts(c, false);
  c.Execute("DELETE FROM `pictures`", {});
  for (int k : keys) {
    c.Execute("INSERT INTO `pictures` (`Primary_key`, `Picture`) VALUES (?, ?)",
              {int64_t{k}, std::string("row") + std::to_string(k)}, {false, true});
  }
}

std::vector<std::pair<int, std::optional<std::string>>> ReadPictures(db::Connection& c) {
  db::Table t = c.ReadTable("pictures");
  std::vector<std::pair<int, std::optional<std::string>>> out;
  for (auto& r : t.rows) {
    std::optional<std::string> pic;
    if (auto* s = std::get_if<std::string>(&r[1])) pic = *s;
    out.emplace_back(static_cast<int>(std::get<int64_t>(r[0])), pic);
  }
  std::sort(out.begin(), out.end());
  return out;
}

long long GlobalStatus(db::Connection& c, const std::string& name) {
  // The name is spliced into the SQL text, so only letters, digits and underscores get through.
  for (char ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
      throw std::invalid_argument(name);
  }
  db::Table t = c.Select("SHOW GLOBAL STATUS LIKE '" + name + "'");
  if (t.rows.empty()) throw std::runtime_error("no status variable " + name);
  return std::stoll(std::get<std::string>(t.rows[0][1]));
}

long long ConnectionCount(db::Connection& c) { return GlobalStatus(c, "THREADS_CONNECTED"); }

}  // namespace testing_support
