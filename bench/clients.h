#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/dbx_client.h"
#include "support/http_client.h"

namespace bench {

/// A DataSnap TCP/IP client that calls TServerMethods1.Hello, prepared once, as a generated
/// client proxy does. Preparing makes the connection's module instance, so the instance reads
/// the table when the constructor runs.
class TcpHelloClient {
 public:
  TcpHelloClient(uint16_t port, std::u16string text);
  void Call();

 private:
  testing_support::DbxClient client_;
  testing_support::DbxCommand hello_;
  std::u16string text_;
};

/// One upload through the byte accumulator: ZeroGlobalBuffer, GetstreamByPackets with the whole
/// payload as its one packet, GlobalBufferToMySQL; each prepared once.
class TcpUploadClient {
 public:
  TcpUploadClient(uint16_t port, std::string payload);
  void Upload();

 private:
  testing_support::DbxClient client_;
  testing_support::DbxCommand zero_, packets_, store_;
  std::string payload_;
};

/// A REST client over one keep-alive connection that keeps the session the server announces,
/// as the platform's clients do. Anything but 200 throws.
class RestClient {
 public:
  explicit RestClient(uint16_t port);
  /// GETs `target`; the answer's body.
  std::string Get(std::string_view target);

 private:
  testing_support::HttpClient http_;
  /// The dssession id of the last answer; empty before the first.
  std::string session_;
};

}  // namespace bench
