#pragma once

#include <chrono>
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
  /// `timeout` bounds each reply, the first (which waits for the instance) included.
  /// `login` (null: none) is sent with the connect, for a program with a users file.
  TcpHelloClient(uint16_t port, std::u16string text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 const testing_support::Credentials* login = nullptr);
  void Call();
  /// Calls Hello with `text` instead of the one given at construction.
  void Call(const std::u16string& text);

 private:
  testing_support::DbxClient client_;
  testing_support::DbxCommand hello_;
  std::u16string text_;
};

/// One upload through the byte accumulator: ZeroGlobalBuffer, GetstreamByPackets with the whole
/// payload as its one packet, GlobalBufferToMySQL; each prepared once.
class TcpUploadClient {
 public:
  TcpUploadClient(uint16_t port, std::string payload,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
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
  /// `authorization` (empty: none) is sent as the Authorization header until the server has
  /// given a session, which carries the login from then on.
  explicit RestClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::string authorization = "");
  /// GETs `target`; the answer's body.
  std::string Get(std::string_view target);
  /// POSTs `body` (JSON) to `target`; the answer's body.
  std::string Post(std::string_view target, std::string_view body);

 private:
  testing_support::HttpClient http_;
  /// The dssession id of the last answer; empty before the first.
  std::string session_;
  std::string authorization_;

  std::string Send(std::string_view method, std::string_view target, std::string_view body);
};

/// The REST form of TcpUploadClient's upload: GET `ZeroGlobalBuffer`, POST `GetstreamByPackets`
/// with the payload as a JSON byte array, GET `GlobalBufferToMySQL`, over one keep-alive
/// connection. Each of the three calls gets an instance of its own, as every REST call does.
class RestUploadClient {
 public:
  /// `body` is UploadBody(payload), shared by every client of a run.
  RestUploadClient(uint16_t port, std::shared_ptr<const std::string> body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Upload();

  /// {"_parameters":[[b0,b1,...],size]}: GetstreamByPackets' stream and packet size.
  static std::string UploadBody(std::string_view payload);

 private:
  RestClient rest_;
  std::shared_ptr<const std::string> body_;
};

/// A client of the middle-server baseline (middle_baseline): sends a key and its bytes, waits
/// for the one-byte answer. Keys go up from `first_key`.
class MiddleClient {
 public:
  MiddleClient(uint16_t port, std::string payload, int32_t first_key);
  ~MiddleClient();
  MiddleClient(const MiddleClient&) = delete;
  MiddleClient& operator=(const MiddleClient&) = delete;
  void Store();

 private:
  int fd_ = -1;
  std::string frame_;
  int32_t next_key_;
};

}  // namespace bench
