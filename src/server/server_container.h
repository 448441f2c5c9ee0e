#pragma once

#include <memory>

#include "datasnap/ds_server.h"
#include "datasnap/http/http_service.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "db/connection.h"
#include "server/memory_trimmer.h"
#include "settings/settings.h"

namespace server {

/// The TCP/IP transport's options as the settings give them (port and [limits]).
datasnap::tcp::TcpOptions TcpOptionsOf(const settings::Settings& settings);
/// The HTTP service's options as the settings give them (port and [limits]).
datasnap::http::HttpOptions HttpOptionsOf(const settings::Settings& settings);

/// DSHTTPService1 as one of DSServer1's transports: the service is made when the server starts
/// and gone when it stops.
class HttpServiceTransport : public datasnap::ServerTransport {
 public:
  explicit HttpServiceTransport(datasnap::http::HttpOptions options) : options_(options) {}
  void Start(const datasnap::MethodTable& table) override;
  void Stop() override { service_.reset(); }
  datasnap::http::HttpService* service() { return service_.get(); }

 private:
  datasnap::http::HttpOptions options_;
  std::unique_ptr<datasnap::http::HttpService> service_;
};

/// The server container: the DataSnap server, its TCP/IP transport, its HTTP service and the
/// server class that exposes TServerMethods1. Constructing it starts the remote-call server
/// (listening when the constructor returns) or throws; destroying it stops the server first.
class TServerContainer1 {
 public:
  explicit TServerContainer1(const settings::Settings& settings);
  ~TServerContainer1();
  TServerContainer1(const TServerContainer1&) = delete;
  TServerContainer1& operator=(const TServerContainer1&) = delete;

  /// The OnGetClass handler of DSServerClass1: answers TServerMethods1.
  void DSServerClass1GetClass(datasnap::DSServerClass& DSServerClass,
                              const datasnap::ServerClass*& PersistentClass);

  datasnap::DSServer& DSServer1() { return *ds_server1_; }
  datasnap::tcp::TcpServerTransport& DSTCPServerTransport1() { return *ds_tcp_server_transport1_; }
  HttpServiceTransport& DSHTTPService1() { return *ds_http_service1_; }

 private:
  /// The class reference DSServerClass1GetClass hands out.
  datasnap::ServerClass server_methods_class_;
  /// Caps the module instances (and so MySQL connections) of every transport together.
  datasnap::InstanceLimit instance_limit_;
  // Created in this order, released in the reverse one.
  std::unique_ptr<datasnap::DSServer> ds_server1_;
  std::unique_ptr<datasnap::tcp::TcpServerTransport> ds_tcp_server_transport1_;
  std::unique_ptr<HttpServiceTransport> ds_http_service1_;
  std::unique_ptr<datasnap::DSServerClass> ds_server_class1_;
  /// Returns what finished calls freed to the system while the server runs.
  std::unique_ptr<MemoryTrimmer> memory_trimmer_;
};

}  // namespace server
