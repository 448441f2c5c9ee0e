// The install rules and the Debian package, made from this build tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

/// Runs a shell command; returns its standard output, failing the test when it fails.
std::string Shell(const std::string& command) {
  // The deleter closes the pipe if reading throws. Standard error is merged into the text, so a
  // stray warning would break an exact comparison such as the one for Version. In a pipeline both
  // the redirection and the exit status belong to the last command.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) out.append(chunk.data(), n);
  // The output has been read to its end by now, so the command cannot block on a full pipe.
  // release gives up ownership first, otherwise pclose would run a second time on the same stream.
  int status = pclose(pipe.release());
  // This marks the test as failed but does not end it: the caller still gets the text and goes on.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// Every test gets its own directory, so none can use a package that another one built.
class ShellPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornhold-package-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Paths relative to the install prefix: bin/vornhold is looked for as prefix/bin/vornhold after an
// install and as ./usr/bin/vornhold in the package. The settings file is checked apart from these,
// because in the package it sits in /etc and not below /usr.
const char* kInstalled[] = {
    "bin/vornhold",
    "bin/vornhold-cli",
    "share/applications/vornhold.desktop",
    "share/icons/hicolor/256x256/apps/vornhold.png",
    "share/icons/hicolor/48x48/apps/vornhold.png",
    "share/icons/hicolor/32x32/apps/vornhold.png",
    "share/icons/hicolor/24x24/apps/vornhold.png",
    "share/icons/hicolor/16x16/apps/vornhold.png",
    "share/icons/hicolor/scalable/apps/vornhold.svg",
    "lib/systemd/system/vornhold.service",
    "lib/systemd/system/vornhold@.service",
    "share/man/man8/vornhold.8.gz",
    "share/man/man1/vornhold-cli.1.gz",
    "share/man/man5/vornhold.conf.5.gz",
    "share/doc/vornhold/copyright",
    "share/doc/vornhold/changelog.Debian.gz",
    "share/doc/vornhold/manual/install.md",
    "share/doc/vornhold/examples/create-table.sql",
};

TEST_F(ShellPackageTest, InstallingUnderAPrefixWritesNothingOutsideIt) {
  fs::path prefix = dir_ / "prefix";
  // The build directory is joined to the text around it at compile time, so the macro has to
  // expand to a string literal.
  Shell("cmake --install " VORNHOLD_BUILD_DIR " --prefix " + prefix.string());
  for (const char* file : kInstalled) EXPECT_TRUE(fs::exists(prefix / file)) << file;
  fs::path conf = prefix / "etc/vornhold/vornhold.conf";
  ASSERT_TRUE(fs::exists(conf));
  // Private from the start: the password goes into it.
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string unit = Shell("cat " + (prefix / "lib/systemd/system/vornhold.service").string());
  // The unit has to name the prefix chosen at install time. With a prefix of /tmp/x/prefix the
  // line starts the program as /tmp/x/prefix/bin/vornhold and gives it
  // /tmp/x/prefix/etc/vornhold/vornhold.conf.
  EXPECT_NE(unit.find("ExecStart=" + (prefix / "bin/vornhold").string() +
                      " --headless --settings " + conf.string() + "\n"),
            std::string::npos)
      << unit;
}

TEST_F(ShellPackageTest, TheDebianPackageCarriesTheProgramItsFilesAndItsRuntimeDependencies) {
  Shell("cpack --config " VORNHOLD_BUILD_DIR "/CPackConfig.cmake -B " + dir_.string());
  fs::path deb = dir_ / "vornhold_1.0.0.0-1_amd64.deb";
  // The file name carries version, revision and architecture. If one of them differs, the
  // directory listing in the message shows which name was made instead.
  ASSERT_TRUE(fs::exists(deb)) << Shell("ls " + dir_.string());

  std::string files = Shell("dpkg-deb -c " + deb.string());
  for (const char* file : kInstalled) {
    // The space before and the line break after make this match a whole path; without the line
    // break, bin/vornhold-cli would satisfy the search for bin/vornhold.
    EXPECT_NE(files.find(std::string(" ./usr/") + file + "\n"), std::string::npos) << file;
  }
  EXPECT_NE(files.find("-rw------- root/root"), std::string::npos) << files;
  EXPECT_NE(files.find(" ./etc/vornhold/vornhold.conf\n"), std::string::npos) << files;

  EXPECT_EQ(Shell("dpkg-deb -f " + deb.string() + " Version"), "1.0.0.0-1\n");
  std::string depends = Shell("dpkg-deb -f " + deb.string() + " Depends");
  for (const char* lib : {"libqt6widgets6", "libqt6gui6", "libmariadb3", "libboost-json"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
  // dpkg treats a file listed here as the administrator's: an upgrade does not silently replace
  // local changes to it.
  EXPECT_NE(Shell("dpkg-deb -I " + deb.string() + " conffiles").find("/etc/vornhold/vornhold.conf"),
            std::string::npos);
  // The package's files come out as a tar stream and one member is printed, so nothing is
  // installed and root is not needed. The member's name needs the leading ./ it has in the
  // archive.
  std::string unit = Shell("dpkg-deb --fsys-tarfile " + deb.string() +
                           " | tar -xO ./usr/lib/systemd/system/vornhold.service");
  // The line break at the end of each entry pins the whole value. With Type=notify, systemd counts
  // the service as started only once the program reports READY=1, and WatchdogSec makes it expect
  // regular pings, so these lines depend on the messages the readiness tests listen for.
  for (const char* line :
       {"ExecStart=/usr/bin/vornhold --headless --settings /etc/vornhold/vornhold.conf\n",
        "ExecReload=/bin/kill -HUP $MAINPID\n", "Type=notify\n", "NotifyAccess=main\n",
        "WatchdogSec=30s\n", "Restart=on-failure\n", "RestartPreventExitStatus=78\n",
        "KillSignal=SIGTERM\n", "User=vornhold\n", "Group=vornhold\n", "LogsDirectory=vornhold\n",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "LimitNOFILE=65536\n", "UMask=0077\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

// The package as a Debian machine gets it: scripts/check-package checks its files and control
// fields and, as root, installs it into a throw-away root (an overlay over this machine's),
// reads the settings as the service's user, verifies the units and purges it again; lintian,
// where it is installed, finds no error.
TEST_F(ShellPackageTest, TheDebianPackageInstallsRunsAsItsUserAndPurgesCleanly) {
  Shell("cpack --config " VORNHOLD_BUILD_DIR "/CPackConfig.cmake -B " + dir_.string());
  const std::string deb = (dir_ / "vornhold_1.0.0.0-1_amd64.deb").string();
  // Shell already fails the test if the script does; the text is searched only to learn which of
  // the two endings the script reported.
  std::string report = Shell(VORNHOLD_SOURCE_DIR "/scripts/check-package " + deb);
  // Not root, the throw-away root is left out and the script says so.
  EXPECT_NE(report.find(geteuid() == 0 ? "purges cleanly" : "left out"), std::string::npos)
      << report;
  // The shell finds lintian on the PATH or this step is skipped, so the test also passes on
  // machines without it.
  if (std::system("command -v lintian >/dev/null 2>&1") == 0) {
    Shell("lintian --fail-on error --tag-display-limit 0 " + deb);
  }
}

}  // namespace

namespace {

TEST(ShellSampleSettings, TheInstalledSampleIsAcceptedAndKeepsTheStoredDefaults) {
  // Reads the sample from the source tree, so this needs neither an install nor a package. An edit
  // to the sample that changes one of the values below fails here.
  settings::Settings s = settings::LoadFile(VORNHOLD_SOURCE_DIR "/packaging/vornhold.conf");
  EXPECT_EQ(s.db_host, "localhost");
  EXPECT_EQ(s.db_password, "");
  EXPECT_EQ(s.tcp_port, 211);
  EXPECT_EQ(s.http_port, 8080);
  EXPECT_EQ(s.ansi_code_page, 1252);
}

}  // namespace
