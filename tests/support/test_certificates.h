#pragma once

#include <string>

namespace testing_support {

/// A CA and a server certificate it signed for 127.0.0.1 and localhost, made with the openssl
/// command line for one test run, and a second CA that signed nothing here. Keys are mode 0600.
struct TestCertificates {
  std::string dir;
  std::string ca;           ///< dir/ca.pem
  std::string certificate;  ///< dir/server-cert.pem
  std::string key;          ///< dir/server-key.pem
  std::string other_ca;     ///< dir/other/ca.pem

  /// Makes them in a fresh folder under /tmp; throws std::runtime_error with openssl's output
  /// when that fails.
  static TestCertificates Make();
  /// Removes the folder.
  void Remove() const;
};

}  // namespace testing_support
