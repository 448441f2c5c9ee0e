/*
 * Checks the settings reader in two layers: Parse, which turns a text into a Settings value and
 * takes a file name for its messages, and the functions that go to the disk, LoadFile, Load,
 * ReadPrivateFile and ReadNamedFile. The parsing tests feed literal texts and compare fields or
 * look for a piece of the SettingsError message. The file tests share a fixture whose temporary
 * directory holds vornhold.conf and its neighbours, and they vary mode, owner, ACL and kind of
 * file before loading. Table rows mostly report without returning, so one run can show several
 * failing rows.
 */
#include "settings/settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using settings::Parse;
using settings::SettingsError;

// One text carries keys of five sections, with values chosen away from the defaults where there is
// one to differ from (2211 against 211, 1251 against 1252), so a key that is accepted but not
// stored shows up as its default.
TEST(Settings, ParsesEveryKey) {
  auto s = Parse(
      "; comment\n[database]\nhost = db.local ; trailing comment\nport = 3307\nsocket =\n"
      "password = se;cret\nuser = vornhold\ntls = required\ntls_ca = /etc/ssl/db-ca.pem\n"
      "[server]\ntcp_port = 2211\nhttp_port = 18080\nhttps_port = 18443\n"
      "tls_certificate = /etc/vornhold/cert.pem\ntls_private_key = /etc/vornhold/key.pem\n[text]\n"
      "ansi_code_page = 1251\n[limits]\nmax_instances = 40\naccumulator_bytes = 1024\n"
      "tcp_max_connections = 500\ntcp_max_connections_per_address = 0\n"
      "http_max_body_total_bytes = 0\ntcp_keepalive_idle_seconds = 0\n[log]\nlevel = debug\n"
      "access_log = /var/log/vornhold/access.log\n",
      "t.conf");
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_EQ(s.access_log, "/var/log/vornhold/access.log");
  EXPECT_EQ(s.max_instances, 40u);
  EXPECT_EQ(s.accumulator_bytes, 1024u);
  EXPECT_EQ(s.tcp_max_connections, 500u);
  EXPECT_EQ(s.tcp_max_connections_per_address, 0u);
  EXPECT_EQ(s.http_max_body_total_bytes, 0u);  // no cap: the body limit does not apply
  EXPECT_EQ(s.tcp_keepalive_idle_seconds, 0u);
  // The space before the semicolon matters here: "db.local ; trailing comment" loses the comment
  // and the blank before it.
  EXPECT_EQ(s.db_host, "db.local");
  EXPECT_EQ(s.db_port, 3307);
  // A key with nothing after its '=' is accepted and leaves the setting as if the line were
  // absent.
  EXPECT_EQ(s.db_socket, "");
  // This semicolon stands inside the word with no blank before it, and it stays part of the
  // password.
  EXPECT_EQ(s.db_password, "se;cret");
  EXPECT_EQ(s.tcp_port, 2211);
  EXPECT_EQ(s.http_port, 18080);
  EXPECT_EQ(s.ansi_code_page, 1251);
  EXPECT_EQ(s.db_user, "vornhold");
  EXPECT_EQ(s.db_tls, settings::DatabaseTls::kRequired);
  EXPECT_EQ(s.db_tls_ca, "/etc/ssl/db-ca.pem");
  EXPECT_EQ(s.https_port, 18443);
  EXPECT_EQ(s.tls_certificate, "/etc/vornhold/cert.pem");
  EXPECT_EQ(s.tls_private_key, "/etc/vornhold/key.pem");
  // This needs a text of its own: the one above sets tls_ca, which is refused with any mode but
  // required, and a key may be set once.
  EXPECT_EQ(Parse("[database]\ntls = preferred\n", "t.conf").db_tls,
            settings::DatabaseTls::kPreferred);
}

TEST(Settings, UploadsGatherInTheProcessUnlessEachClientIsAsked) {
  using settings::UploadAccumulators;
  // A row describes either a text that is taken, with the mode it gives, or one that is refused,
  // with a piece of the message. In a refused row the mode is a mere placeholder, as Parse throws
  // before it can be compared.
  struct Case {
    const char* text;
    UploadAccumulators mode;
    const char* refusal;  // empty: taken
  } cases[] = {
      {"", UploadAccumulators::kProcess, ""},
      {"[uploads]\naccumulators =\n", UploadAccumulators::kProcess, ""},
      {"[uploads]\naccumulators = process\n", UploadAccumulators::kProcess, ""},
      {"[uploads]\naccumulators = client ; each its own\n", UploadAccumulators::kClient, ""},
      {"[uploads]\naccumulators = Client\n", {}, "'Client' is neither process nor client"},
      {"[uploads]\naccumulators = session\n", {}, "'session' is neither process nor client"},
      {"[uploads]\nbytes = 1\n", {}, "unknown key 'bytes' in [uploads]"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(Parse(c.text, "t.conf").upload_accumulators, c.mode) << c.text;
      // Reached only when Parse returned, so a row that expects a refusal fails here.
      EXPECT_STREQ(c.refusal, "") << c.text;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      // Searching for an empty string succeeds at position 0, so the check above passes for a row
      // that should have been taken. This one makes such an unexpected refusal fail.
      EXPECT_STRNE(c.refusal, "") << e.what();
    }
  }
  EXPECT_EQ(Parse("[limits]\naccumulator_total_bytes = 4096\n", "t.conf").accumulator_total_bytes,
            4096u);
  // Zero is no way to lift this limit, unlike http_max_body_total_bytes, where 0 means no cap.
  EXPECT_THROW(Parse("[limits]\naccumulator_total_bytes = 0\n", "t.conf"), SettingsError);
}

TEST(Settings, EmptyTextGivesTheDefaults) {
  auto s = Parse("", "t.conf");
  EXPECT_EQ(s.db_host, "localhost");
  // The database port has no default number of its own: it stays without a value, so a reader of
  // the settings can tell "not given" from a given port.
  EXPECT_FALSE(s.db_port.has_value());
  EXPECT_EQ(s.db_password, "");
  EXPECT_EQ(s.tcp_port, 211);
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.ansi_code_page, 1252);
  EXPECT_EQ(s.log_level, "info");
  EXPECT_EQ(s.access_log, "");             // off
  EXPECT_FALSE(s.admin_port.has_value());  // no admin listener unless asked for
}

// Giving the port alone is enough to switch the listener on, and the address then falls back to
// loopback. The opposite, an address without a port, is refused in the table of
// RefusesWhatItCannotUse.
TEST(Settings, AdminListenerIsLoopbackUnlessAnAddressIsGiven) {
  auto local = Parse("[admin]\nport = 9100\n", "t.conf");
  EXPECT_EQ(local.admin_port, 9100);
  EXPECT_EQ(local.admin_address, "127.0.0.1");
  // "::" is the IPv6 wildcard; listening beyond loopback takes an explicit line like this one.
  auto anywhere = Parse("[admin]\nport = 9100\naddress = ::\n", "t.conf");
  EXPECT_EQ(anywhere.admin_address, "::");
}

// The help lists what the parser takes: each listed key is accepted (an empty value keeps the
// default), once, and the parser refuses any key the list lacks.
TEST(Settings, TheHelpListsEveryKeyTheParserTakes) {
  // Holds "section.key" names, because the same key may occur in two sections, as port does in
  // [database] and [admin].
  std::set<std::string> listed;
  for (const settings::KeyHelp& k : settings::Keys()) {
    const std::string text = std::string("[") + k.section + "]\n" + k.key + " =\n";
    EXPECT_NO_THROW(Parse(text, "t.conf")) << k.section << "." << k.key;
    // The second member of insert's result is false when the name was there already, which is how
    // a key listed twice is caught.
    EXPECT_TRUE(listed.insert(std::string(k.section) + "." + k.key).second) << k.key;
    EXPECT_NE(std::string(k.text), "");
  }
  // Two known keys are looked up by name, since the loop above would pass without a single check
  // if Keys() were empty.
  EXPECT_TRUE(listed.count("limits.tcp_max_connections"));
  EXPECT_TRUE(listed.count("log.access_log"));
  const std::string help = settings::KeysHelpText();
  EXPECT_NE(help.find("[database] password"), std::string::npos) << help;
  // The help has one line per key, each ended by a newline, so a text that wraps over two lines or
  // lacks its last newline breaks the count.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), static_cast<long>(listed.size()));
}

TEST(Settings, ReadsWhereAndForWhomTheServerListens) {
  auto s = Parse(
      "[server]\ntcp_address = 127.0.0.1\nhttp_address = [::1]\n"
      "allowed_hosts = App.Example.com:8080, 127.0.0.1 ,[::1]:8080\n"
      "allowed_origins = https://App.example.com/, http://localhost:3000\n"
      "[auth]\nusers_file = /etc/vornhold/users\n",
      "t.conf");
  EXPECT_EQ(s.tcp_address, "127.0.0.1");
  EXPECT_EQ(s.http_address, "::1");
  EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"app.example.com", "127.0.0.1", "[::1]"}));
  EXPECT_EQ(s.allowed_origins,
            (std::vector<std::string>{"https://app.example.com", "http://localhost:3000"}));
  EXPECT_EQ(s.users_file, "/etc/vornhold/users");
  // Unset: every address, any host and origin, no authentication.
  auto d = Parse("[server]\ntcp_address =\nallowed_hosts =\n", "t.conf");
  // The text names tcp_address and allowed_hosts with empty values and leaves the others out; both
  // ways of not setting a key come to the same result.
  EXPECT_EQ(d.tcp_address, "");
  EXPECT_EQ(d.http_address, "");
  EXPECT_TRUE(d.allowed_hosts.empty());
  EXPECT_TRUE(d.allowed_origins.empty());
  EXPECT_TRUE(d.users_file.empty());
  // Back to the first text, which has no [database] section and no https_port, so these are
  // defaults beside other settings that were given.
  EXPECT_EQ(s.db_user, "root");
  EXPECT_EQ(s.db_tls, settings::DatabaseTls::kOff);
  EXPECT_FALSE(s.https_port.has_value());
}

// Each row has one fault, from the syntax of a line, through unknown names and values out of
// range, to keys that contradict each other. Several numbers sit just outside their range, such as
// 3601 for a limit of 3600 and 128 for 127. A key given twice is an error, not a case of the last
// one winning. The port checks also count defaults: [admin] port = 8080 is refused although the
// text never mentions http_port, which is 8080 when unset.
TEST(Settings, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[database]\nhots = x\n", "unknown key 'hots'"},
      {"[databse]\n", "unknown section"},
      {"host = x\n", "before any section"},
      {"[server]\ntcp_port = 70000\n", "not a number from 1 to 65535"},
      {"[server]\nhttp_port = 0\n", "not a number from 1 to 65535"},
      {"[server]\nhttp_port = 80a\n", "not a number"},
      {"[text]\nansi_code_page = 4242\n", "unknown code page 4242"},
      {"[database]\nthis line has no equals sign\n", "expected 'key = value'"},
      {"[database\n", "must end with ']'"},
      {"[database]\nhost = a\nhost = b\n", "set twice"},
      {"[limits]\nmax_instances = 0\n", "not a number from 1 to 100000"},
      {"[limits]\naccumulator_bytes = 3000000000\n", "not a number from 0 to 2147483647"},
      {"[limits]\nmax_sessions = 5\n", "unknown key 'max_sessions' in [limits]"},
      {"[limits]\ntcp_call_threads = 0\n", "not a number from 1 to 1024"},
      {"[limits]\ntcp_handshake_timeout_seconds = 0\n", "not a number from 1 to 3600"},
      {"[database]\nread_timeout_seconds = 0\n", "not a number from 1 to 3600"},
      {"[database]\nwrite_timeout_seconds = 3601\n", "not a number from 1 to 3600"},
      {"[limits]\ntcp_message_timeout_seconds = 60s\n", "not a number from 1 to 86400"},
      {"[limits]\ntcp_keepalive_count = 128\n", "not a number from 0 to 127"},
      {"[limits]\nhttp_max_header_bytes = 512\n", "not a number from 1024 to 1048576"},
      {"[limits]\nhttp_idle_timeout_seconds = -1\n", "not a number from 1 to 86400"},
      {"[limits]\nhttp_max_tunnel_sessions = 0\n", "not a number from 1 to 100000"},
      {"[log]\nlevel = verbose\n", "'verbose' is not a level (error, warning, info or debug)"},
      {"[log]\nfile = x\n", "unknown key 'file' in [log]"},
      {"[admin]\nport = 0\n", "not a number from 1 to 65535"},
      {"[admin]\nport = 9100\naddress = localhost\n", "not an IPv4 or IPv6 address"},
      {"[admin]\nport = 9100\naddress = 127.0.0.1:9100\n", "not an IPv4 or IPv6 address"},
      {"[admin]\naddress = 127.0.0.1\n", "off without [admin] port"},
      {"[admin]\nport = 8080\n", "port of its own"},
      {"[server]\ntcp_port = 9100\n[admin]\nport = 9100\n", "port of its own"},
      {"[admin]\nuser = x\n", "unknown key 'user' in [admin]"},
      {"[server]\ntcp_address = localhost\n", "is not an IPv4 or IPv6 address"},
      {"[server]\nhttp_address = 127.0.0.256\n", "is not an IPv4 or IPv6 address"},
      {"[server]\nallowed_hosts = exa mple.com\n", "is not a host name"},
      {"[server]\nallowed_hosts = [zz]\n", "is not a host name"},
      {"[server]\nallowed_origins = app.example.com\n", "is not an origin"},
      {"[server]\nallowed_origins = https://app.example.com/path\n", "is not an origin"},
      {"[auth]\nusers = x\n", "unknown key 'users' in [auth]"},
      {"[database]\ntls = yes\n", "'yes' is none of off, preferred, required"},
      {"[database]\ntls = preferred\ntls_ca = ca.pem\n", "tls_ca is used only with tls = required"},
      {"[database]\ntls_ca = ca.pem\n", "tls_ca is used only with tls = required"},
      {"[server]\nhttps_port = 8443\ntls_certificate = c.pem\n",
       "https_port needs both tls_certificate and tls_private_key"},
      {"[server]\ntls_certificate = c.pem\ntls_private_key = k.pem\n", "used only with https_port"},
      {"[server]\nhttps_port = 8080\ntls_certificate = c.pem\ntls_private_key = k.pem\n",
       "https_port 8080 is already the TCP/IP or HTTP port"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.text, "bad.conf");
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // The file name passed to Parse must appear in the message, so whoever starts the program
      // knows which file to edit. No bad.conf exists on disk: Parse works on the text alone.
      EXPECT_NE(std::string(e.what()).find("bad.conf"), std::string::npos) << e.what();
    }
  }
}

// Gives each test a fresh directory of its own and the path of a settings file in it, which does
// not exist until the test creates it. Tests may put further files beside it, as the whole
// directory goes at the end.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vornhold-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/vornhold.conf";
  }
  void TearDown() override {
    // The variable belongs to the whole process: left set, it would send a later Load to a file in
    // a directory that is about to be removed.
    unsetenv("VORNHOLD_SETTINGS");
    std::filesystem::remove_all(dir_);
  }
  // Replaces the content, then sets the mode explicitly, because the mode of a newly created file
  // depends on the umask and that of an existing file stays as it was.
  void Write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

// The message has to hold the complete command with the path, ready to be copied. The second half
// follows that advice and loads the same content.
TEST_F(SettingsFile, PasswordFileReadableByOthersIsRefusedWithTheFix) {
  Write("[database]\npassword = abcdefghi\n", 0644);
  try {
    settings::LoadFile(path_);
    FAIL() << "accepted a world-readable password";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600 " + path_), std::string::npos) << e.what();
  }
  chmod(path_.c_str(), 0600);
  EXPECT_EQ(settings::LoadFile(path_).db_password, "abcdefghi");
}

// The relative name is resolved against the settings file's directory, not the working directory.
// No such users file exists, so this also shows that LoadFile does not need to open it.
TEST_F(SettingsFile, ARelativeUsersFileIsBesideTheSettingsFile) {
  Write("[auth]\nusers_file = users\n", 0600);
  EXPECT_EQ(settings::LoadFile(path_).users_file,
            std::filesystem::path(path_).parent_path() / "users");
}

// The files [server] and [database] name are found beside the settings file, and a private key is
// refused, naming it and the fix, while others may read it.
TEST_F(SettingsFile, NamedFilesAreFoundBesideItAndAPrivateKeyMustBePrivate) {
  // None of the files named here has been created in the directory, so loading only works out
  // their paths: two relative names gain the directory, and the absolute one stays as written.
  Write(
      "[database]\ntls = required\ntls_ca = db-ca.pem\n[server]\nhttps_port = 8443\n"
      "tls_certificate = cert.pem\ntls_private_key = /elsewhere/key.pem\n",
      0600);
  settings::Settings s = settings::LoadFile(path_);
  EXPECT_EQ(s.db_tls_ca, dir_ + "/db-ca.pem");
  EXPECT_EQ(s.tls_certificate, dir_ + "/cert.pem");
  EXPECT_EQ(s.tls_private_key, "/elsewhere/key.pem");

  const std::string key = dir_ + "/key.pem";
  std::ofstream(key) << "secret";
  // Each mode opens the key to one party, 0640 to the group and 0604 to others, so both read bits
  // are tested apart.
  for (mode_t mode : {0640, 0604}) {
    chmod(key.c_str(), mode);
    try {
      settings::ReadPrivateFile(key, "TLS private key");
      ADD_FAILURE() << "read a key of mode " << std::oct << mode;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("The TLS private key " + key +
                                           " can be read by group or others; run: chmod 600"),
                std::string::npos)
          << e.what();
    }
  }
  chmod(key.c_str(), 0600);
  EXPECT_EQ(settings::ReadPrivateFile(key, "TLS private key"), "secret");
  chmod(key.c_str(), 0644);
  // A certificate is public, so ReadNamedFile takes the same file at 0644 that ReadPrivateFile
  // would refuse.
  EXPECT_EQ(settings::ReadNamedFile(key, "TLS certificate"), "secret");
  EXPECT_THROW(settings::ReadNamedFile(dir_ + "/none.pem", "TLS certificate"), SettingsError);
}

// What the file says decides how strict the read check is: 0644 is refused once a password is in
// it and is fine for a port alone.
TEST_F(SettingsFile, ReadableFileWithoutPasswordIsFine) {
  Write("[server]\ntcp_port = 2211\n", 0644);
  EXPECT_EQ(settings::LoadFile(path_).tcp_port, 2211);
}

/// An access ACL as the kernel keeps it: the owner may read (and write when `write`), one
/// named user or group (`tag` 2 or 8) gets `perm`, and the owning group and others nothing.
std::string Acl(uint16_t tag, uint32_t id, uint16_t perm) {
  std::string blob;
  // Appends the low bytes of v, least significant first, as the ACL format is little-endian
  // whatever the host: put(2, 4) gives 02 00 00 00.
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  put(2, 4);  // version
  // In the order the kernel requires: owner, named users, owning group, named groups, mask,
  // others.
  std::vector<std::pair<uint16_t, uint32_t>> entries = {
      {0x01, 0xFFFFFFFF}, {0x04, 0xFFFFFFFF}, {0x10, 0xFFFFFFFF}, {0x20, 0xFFFFFFFF}};
  // A named user goes in at index 1, right after the owner, and a named group at index 2, after
  // the owning group. The kernel rejects entries out of order.
  entries.insert(entries.begin() + (tag == 0x02 ? 1 : 2), {tag, id});
  for (auto [t, i] : entries) {
    put(t, 2);
    // The mask (0x10) must repeat perm, since it caps what the named entry is granted. With perm 6
    // the owner gets 4 | 2 = 6, the named entry and the mask 6, the owning group and others 0;
    // with perm 4 the owner gets 4.
    put(t == 0x01 ? 4 | (perm & 2) : t == tag || t == 0x10 ? perm : 0, 2);
    put(i, 4);
  }
  return blob;
}

// Builds each kind of file anew and loads it. Two rules cross here: nobody else may be able to
// write the file, whatever it holds, and nobody else may be able to read it once it holds a
// password. With an ACL the group bits of the mode show the mask, so a 0400 file with a read entry
// reports 0440; the rows with ACLs tell that case from a real group read.
TEST_F(SettingsFile, IsUsedOnlyWhenNoOtherUserCanChangeItOrReadItsPassword) {
  enum class Kind { kFile, kLinkToIt, kDirectory, kFifo };
  const uid_t us = geteuid();
  struct Case {
    const char* what;
    mode_t mode;
    bool password;
    /// A piece of the refusal; nullptr when the file is used.
    const char* refusal = nullptr;
    Kind kind = Kind::kFile;
    std::string acl = {};
    uid_t owner = geteuid();  // another owner only when the test runs as root
  } cases[] = {
      {"private, with a password", 0600, true},
      {"read-only for its owner, with a password", 0400, true},
      {"readable by others, with a password", 0644, true, "chmod 600"},
      {"readable by the group, with a password", 0640, true, "chmod 600"},
      {"readable by others, without a password", 0644, false},
      {"writable by the group, without a password", 0620, false,
       "can be written by group or others; run: chmod go-w"},
      {"writable by others, without a password", 0602, false, "chmod go-w"},
      {"a link to a 0644 file, with a password", 0644, true, "chmod 600", Kind::kLinkToIt},
      {"a link to a 0644 file, without a password", 0644, false, nullptr, Kind::kLinkToIt},
      {"a link to a 0600 file, with a password", 0600, true, nullptr, Kind::kLinkToIt},
      {"a directory", 0700, false, "is not a regular file", Kind::kDirectory},
      {"a FIFO (the open does not wait for a writer)", 0600, false, "is not a regular file",
       Kind::kFifo},
      {"another user's",
       0600,
       true,
       "belongs to user 12345; it must belong to this program",
       Kind::kFile,
       {},
       12345},
      // A systemd credential: 0400 and an ACL entry by which the service's user reads it.
      {"0400 with an ACL letting this program's user read, with a password", 0400, true, nullptr,
       Kind::kFile, Acl(0x02, us, 4)},
      {"0400 with an ACL letting another user read, with a password", 0400, true, "chmod 600",
       Kind::kFile, Acl(0x02, us + 1, 4)},
      {"0400 with an ACL letting another user read, without a password", 0400, false, nullptr,
       Kind::kFile, Acl(0x02, us + 1, 4)},
      {"0400 with an ACL letting a group read, with a password", 0400, true, "chmod 600",
       Kind::kFile, Acl(0x08, 12345, 4)},
      {"0600 with an ACL letting this program's user write", 0600, false, "chmod go-w", Kind::kFile,
       Acl(0x02, us, 6)},
  };
  const std::string target = dir_ + "/target.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row may have left a directory, a FIFO or a link here. Removing a link leaves
    // its target, which is why the target is removed separately.
    std::filesystem::remove_all(path_);
    std::filesystem::remove(target);
    if (c.owner != us && us != 0) continue;  // only root can give a file away
    const std::string file = c.kind == Kind::kLinkToIt ? target : path_;
    if (c.kind == Kind::kDirectory) {
      ASSERT_EQ(mkdir(path_.c_str(), c.mode), 0);
    } else if (c.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(path_.c_str(), c.mode), 0);
    } else {
      std::ofstream(file) << (c.password ? "[database]\npassword = abcdefghi\n"
                                         : "[server]\ntcp_port = 2211\n");
      // Set after the file is written, so that a 0400 row can still be filled and the umask has no
      // say.
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      if (c.kind == Kind::kLinkToIt) {
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
      }
    }
    if (c.owner != us) {
      // A group of -1 leaves the group alone, so the row differs from the others in its owner
      // only.
      ASSERT_EQ(chown(file.c_str(), c.owner, -1), 0);
    }
    // The ACL comes after chmod, as a later chmod would rewrite its mask and with it what the
    // named entry is granted.
    if (!c.acl.empty() &&
        setxattr(file.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0) {
      ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
      continue;  // a file system without ACLs
    }
    try {
      settings::Settings s = settings::LoadFile(path_);
      EXPECT_EQ(c.refusal, nullptr) << "accepted";
      EXPECT_EQ(s.db_password, c.password ? "abcdefghi" : "");
    } catch (const SettingsError& e) {
      // Has to end the test when there is no expected refusal, because the search below would be
      // handed a null pointer.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      // For a link this asks for the path that was given to LoadFile, not the target's.
      EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
    }
  }
}

// The package's layout: root's files of the group vornhold, mode 0640, which the service (that
// group's one user) reads and nobody else does. Any other group's read still refuses them.
TEST_F(SettingsFile, TheServiceGroupMayReadARootsFileAndNoOtherGroupMay) {
  const struct group* service = getgrnam("vornhold");
  if (geteuid() != 0 || service == nullptr) {
    GTEST_SKIP() << "needs root and the group vornhold (the package makes it)";
  }
  // Copied at once, as getgrnam returns a pointer to storage that a later call may overwrite.
  const gid_t service_gid = service->gr_gid;
  const std::string key = dir_ + "/key.pem";
  std::ofstream(key) << "secret";
  struct Case {
    gid_t group;
    mode_t mode;
    bool accepted;
  };
  // The first row is the layout that is accepted. Each other row changes one thing: others may
  // read, the group may write, or the group is root's instead of the service's.
  for (const Case& c : {Case{service_gid, 0640, true}, Case{service_gid, 0644, false},
                        Case{service_gid, 0660, false}, Case{0, 0640, false}}) {
    Write("[database]\npassword = abcdefghi\n", c.mode);
    ASSERT_EQ(chown(path_.c_str(), 0, c.group), 0) << std::strerror(errno);
    ASSERT_EQ(chown(key.c_str(), 0, c.group), 0) << std::strerror(errno);
    chmod(path_.c_str(), c.mode);
    chmod(key.c_str(), c.mode);
    // Spells the mode in octal digit by digit: 0640 gives 6 from the shift by 6, then 4, then 0,
    // hence "mode 0640".
    const std::string what = "group " + std::to_string(c.group) + ", mode 0" +
                             std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) +
                             std::to_string(c.mode & 7);
    // The two reads are tried apart, so a refusal of the settings file does not keep the key from
    // being checked.
    bool settings_read = false, key_read = false;
    try {
      settings::LoadFile(path_);
      settings_read = true;
    } catch (const SettingsError&) {
    }
    try {
      settings::ReadPrivateFile(key, "TLS private key");
      key_read = true;
    } catch (const SettingsError&) {
    }
    EXPECT_EQ(settings_read, c.accepted) << what;
    EXPECT_EQ(key_read, c.accepted) << what;
  }
}

// Adds the candidate files one after another and loads after each step, giving each file a port of
// its own so that the port tells which file was read.
TEST_F(SettingsFile, SearchOrderEnvironmentThenTheProgramsOwnFile) {
  // A program in dir_/bin: installed under the prefix dir_, or, with dir_/CMakeCache.txt, run
  // from a build tree.
  const std::filesystem::path bin = std::filesystem::path(dir_) / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(std::filesystem::path(dir_) / "etc/vornhold");
  std::ofstream(bin / "vornhold.conf") << "[server]\ntcp_port = 3333\n";
  // Nothing exists yet at etc/vornhold under the prefix, so the default port 211 comes back: a
  // missing file in the program's own place is no error.
  EXPECT_EQ(settings::Load(bin).tcp_port, 211);  // installed: the file beside it is not read
  std::ofstream(std::filesystem::path(dir_) / "etc/vornhold/vornhold.conf")
      << "[server]\ntcp_port = 5555\n";
  EXPECT_EQ(settings::Load(bin).tcp_port, 5555);  // its prefix's etc/vornhold
  std::ofstream(std::filesystem::path(dir_) / "CMakeCache.txt") << "";
  EXPECT_EQ(settings::Load(bin).tcp_port, 3333);  // a build tree: beside the program
  std::string other = dir_ + "/other.conf";
  std::ofstream(other) << "[server]\ntcp_port = 4444\n";
  // From here on the variable outranks the build tree's file, which is still in place.
  setenv("VORNHOLD_SETTINGS", other.c_str(), 1);
  EXPECT_EQ(settings::Load(bin).tcp_port, 4444);
  setenv("VORNHOLD_SETTINGS", (dir_ + "/missing.conf").c_str(), 1);
  // A file asked for by name must exist; falling back to another file or to the defaults would
  // hide a mistyped path.
  EXPECT_THROW(settings::Load(bin), SettingsError);
}

TEST(SettingsPlace, AnInstalledProgramReadsTheFileItsInstallPuts) {
  struct Case {
    const char* executable_dir;
    const char* file;
  };
  // The file lies in etc/vornhold under the parent of the program's directory, except for the
  // prefix /usr, whose configuration belongs in /etc.
  for (const Case& c : {Case{"/usr/bin", "/etc/vornhold/vornhold.conf"},
                        Case{"/usr/local/bin", "/usr/local/etc/vornhold/vornhold.conf"},
                        Case{"/opt/vornhold/bin", "/opt/vornhold/etc/vornhold/vornhold.conf"}}) {
    EXPECT_EQ(settings::SettingsFileOf(c.executable_dir), c.file) << c.executable_dir;
  }
}

}  // namespace
