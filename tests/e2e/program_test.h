#pragma once

// What every end-to-end test of the real program shares: one program per test suite, a
// connection of the test's own to the sandbox, and the table reset before each test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace e2e {

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing_support::ServerProcess(); }
  static void TearDownTestSuite() {
    if (!server_) return;  // it did not start; SetUpTestSuite said why
    EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    delete server_;
    server_ = nullptr;
  }
  /// `keys`: the rows the table starts each test with.
  void ResetTable(const std::vector<int>& keys) {
    admin_ = testing_support::Sandbox::Get().Connect();
    testing_support::ResetPictures(*admin_, keys);
  }
  void SetUp() override { ResetTable({1, 2, 3}); }

  std::vector<int> Keys() {
    std::vector<int> keys;
    for (auto& [k, v] : testing_support::ReadPictures(*admin_)) keys.push_back(k);
    return keys;
  }
  std::optional<std::string> LastPicture() {
    return testing_support::ReadPictures(*admin_).back().second;
  }
  long long Connections() { return testing_support::ConnectionCount(*admin_); }
  /// Waits, bounded, until the sandbox has `n` connections.
  bool WaitForConnections(long long n) {
    return testing_support::Eventually([&] { return Connections() == n; });
  }

  static inline testing_support::ServerProcess* server_ = nullptr;
  std::unique_ptr<db::Connection> admin_;
};

}  // namespace e2e
