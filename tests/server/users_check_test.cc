// The users file as the transports check it, swapped while logins run: each login is checked
// against one whole set of users, the one before the swap or the one after.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "auth/users.h"
#include "server/server_container.h"

namespace {

std::shared_ptr<const auth::Users> Only(const std::string& name) {
  return std::make_shared<auth::Users>(
      std::vector<auth::UserEntry>{{name, auth::HashPassword("pw-" + name)}});
}

TEST(UsersCheck, LoginsDuringSwapsMeetOneSetOfUsersAndTheLastSwapWins) {
  const auto alice = Only("alice");
  const auto bob = Only("bob");
  server::UsersCheck check(alice);
  std::atomic<bool> done{false};
  std::vector<std::thread> logins;
  for (int t = 0; t < 2; ++t) {
    logins.emplace_back([&] {
      // Which of the two is let in depends on the swap each login meets; a swap under way
      // must never tear the set a login reads (the sanitizer runs of the suite look for that).
      while (!done) {
        check.Verify("alice", "pw-alice");
        check.Verify("bob", "pw-bob");
      }
    });
  }
  for (int i = 0; i < 200; ++i) check.Replace(i % 2 ? alice : bob);
  check.Replace(bob);
  done = true;
  for (std::thread& t : logins) t.join();
  // The last swap wins: bob alone.
  EXPECT_TRUE(check.Verify("bob", "pw-bob"));
  EXPECT_FALSE(check.Verify("alice", "pw-alice"));
  EXPECT_EQ(check.size(), 1u);
}

}  // namespace
