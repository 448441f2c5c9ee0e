// The users file: its entries, its checks, verifying passwords, and adding a user.
#include "auth/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using auth::Users;
using auth::UsersError;

// Gives each test a fresh temporary directory with no users file in it; a test creates the file
// through Write or AddUser.
class UsersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornhold-users-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "users";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. The mode is set with chmod because that of a newly created file
  // depends on the umask.
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  std::string Read() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  /// Runs AddUser with `input` as its standard input (a pipe, not a terminal); its exit code,
  /// and what it reported in `report`.
  int AddUser(const std::string& name, const std::string& input, std::string* report = nullptr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The input is written before anyone reads, so it must fit in the pipe's buffer. Closing the
    // write end then lets the reader see the end of input.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    char* text = nullptr;
    size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    int code = auth::AddUser(path_, name, fds[0], err);
    // Closing the stream makes text and size final, so the report is copied after this; the buffer
    // is then released with free.
    std::fclose(err);
    close(fds[0]);
    if (report) *report = std::string(text, size);
    std::free(text);
    return code;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(UsersFile, AddedUsersLogInWithTheirPasswordOnly) {
  ASSERT_EQ(AddUser("alice", "first\n"), 0);
  // The CR LF is a line end and no part of the password: below, "b0b pass" verifies and "b0b
  // pass\r" does not.
  ASSERT_EQ(AddUser("bob", "b0b pass\r\n"), 0);
  ASSERT_EQ(AddUser("alice", "second"), 0);  // replaces; the last line needs no line end
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Read();
  EXPECT_EQ(text.find("first"), std::string::npos);  // only hashes are stored
  EXPECT_EQ(text.find("second"), std::string::npos);
  // The first hash begins right after the first colon, so an entry reads name:$argon2id$ and so
  // on.
  EXPECT_EQ(text.find("$argon2id$"), text.find(':') + 1);

  auto users = Users::Load(path_);
  // Three calls leave two users, because the second alice took the place of the first.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_TRUE(users->Verify("alice", "second"));
  EXPECT_FALSE(users->Verify("alice", "first"));
  EXPECT_TRUE(users->Verify("bob", "b0b pass"));
  EXPECT_FALSE(users->Verify("bob", "b0b pass\r"));
  // Names are case-sensitive, and an unknown or empty name is a plain false, not an exception.
  EXPECT_FALSE(users->Verify("Alice", "second"));
  EXPECT_FALSE(users->Verify("carol", "second"));
  EXPECT_FALSE(users->Verify("", ""));
  // A pair once verified is remembered; a wrong one never is.
  EXPECT_TRUE(users->Verify("alice", "second"));
  EXPECT_FALSE(users->Verify("alice", "first"));
}

TEST_F(UsersFile, AddingKeepsCommentsAndOtherUsers) {
  Write("# who may log in\nbob:" + auth::HashPassword("x") + "\n");
  ASSERT_EQ(AddUser("alice", "pw\n"), 0);
  const std::string text = Read();
  // rfind from position 0 tests for a prefix: the comment and bob's entry must still open the
  // file, in that order.
  EXPECT_EQ(text.rfind("# who may log in\nbob:$argon2id$", 0), 0u) << text;
  auto users = Users::Load(path_);
  EXPECT_TRUE(users->Verify("bob", "x"));
  EXPECT_TRUE(users->Verify("alice", "pw"));
}

// No input at all and an empty line are told apart by their messages; the other cases give a valid
// password with a bad name.
TEST_F(UsersFile, AddUserRefusesWhatItCannotStore) {
  struct Case {
    const char* name;
    const char* input;
    const char* report;
  } cases[] = {
      {"alice", "", "No password"},
      {"alice", "\n", "password is empty"},
      {"al:ce", "pw\n", "is not a user name"},
      {"al ce", "pw\n", "is not a user name"},
      {"", "pw\n", "is not a user name"},
  };
  for (const Case& c : cases) {
    std::string report;
    EXPECT_EQ(AddUser(c.name, c.input, &report), 1) << c.name;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
  }
  // No file existed before the loop, so a refused user must not create one, not even empty.
  EXPECT_FALSE(fs::exists(path_));
  // An existing file that is broken is left as it is.
  Write("alice\n");
  std::string report;
  EXPECT_EQ(AddUser("bob", "pw\n", &report), 1);
  EXPECT_NE(report.find("line 1: expected 'name:hash'"), std::string::npos) << report;
  EXPECT_EQ(Read(), "alice\n");
}

// Each case breaks one rule and must be refused with a message that tells which. The mode cases
// use a valid entry, so the permissions alone cause the refusal.
TEST_F(UsersFile, LoadRefusesFilesThatCannotBeTrusted) {
  const std::string entry = "alice:" + auth::HashPassword("pw") + "\n";
  struct Case {
    std::string text;
    mode_t mode;
    const char* message;
  } cases[] = {
      {entry, 0640, "can be read by group or others; run: chmod 600"},
      {entry, 0620, "can be written by group or others"},
      {"# nobody\n", 0600, "names no user"},
      {"alice:plain-password\n", 0600, "line 1: the entry of alice holds no Argon2id hash"},
      {entry + entry, 0600, "line 2: alice is listed twice"},
      {"al ice:" + auth::HashPassword("pw") + "\n", 0600, "is not a user name"},
  };
  // Each round overwrites the same path, setting both text and mode, so nothing carries over from
  // the case before.
  for (const Case& c : cases) {
    Write(c.text, c.mode);
    try {
      Users::Load(path_);
      // Reached when Load accepts the file; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded: " << c.message;
    } catch (const UsersError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // The message must also name the file, so that whoever reads it knows which one to mend.
      EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
    }
  }
  // A missing file is an error as well, not an empty list of users.
  fs::remove(path_);
  EXPECT_THROW(Users::Load(path_), UsersError);
}

}  // namespace
