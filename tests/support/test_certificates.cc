/*
 * Makes throwaway TLS certificates by running an openssl script through the shell in a new
 * temporary folder. The paths are filled in first and match the file names the script writes, so
 * the two must change together. The caller owns the folder and removes it when done.
 */
#include "support/test_certificates.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/spawn.h"

namespace testing_support {

TestCertificates TestCertificates::Make() {
  char tmpl[] = "/tmp/vornhold-tls-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  TestCertificates c;
  c.dir = tmpl;
  c.ca = c.dir + "/ca.pem";
  c.certificate = c.dir + "/server-cert.pem";
  c.key = c.dir + "/server-key.pem";
  c.other_ca = c.dir + "/other/ca.pem";
  // EC keys: made at once, where RSA would take a while on a busy machine.
  const std::string script = R"(set -e
cd "$1"
umask 077
mkdir other
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca-key.pem -out ca.pem -days 2 -subj "/CN=Vornhold test CA"
openssl req -x509 $key -keyout other/ca-key.pem -out other/ca.pem -days 2 -subj "/CN=Another CA"
openssl req $key -keyout server-key.pem -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
  -extfile server.ext -out server-cert.pem
chmod 644 ca.pem other/ca.pem server-cert.pem
)";
  const std::string log = c.dir + "/openssl.log";
  // After -c and the script, "sh" becomes $0 and the folder becomes $1, which the script enters
  // before writing anything.
  pid_t pid = SpawnLogged({"/bin/sh", "-c", script, "sh", c.dir}, {}, log);
  // Because of `set -e`, any failing openssl step makes the exit code nonzero, and the log then
  // supplies the message.
  if (WaitForExit(pid, std::chrono::seconds(60)) != 0) {
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    throw std::runtime_error("openssl could not make the test certificates: " + text.str());
  }
  return c;
}

void TestCertificates::Remove() const {
  // The error_code overload reports a failed removal here instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace testing_support
