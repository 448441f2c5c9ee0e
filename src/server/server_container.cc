#include "server/server_container.h"

#include <chrono>
#include <cstdint>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/tcp/reply_budget.h"
#include "picture_store/accumulators.h"
#include "server/server_methods_class.h"

namespace server {

namespace {

std::chrono::seconds Seconds(uint64_t n) { return std::chrono::seconds(static_cast<int64_t>(n)); }

}  // namespace

datasnap::tcp::TcpOptions TcpOptionsOf(const settings::Settings& settings) {
  datasnap::tcp::TcpOptions tcp;
  tcp.port = settings.tcp_port;
  tcp.max_connections = settings.tcp_max_connections;
  tcp.max_connections_per_address = settings.tcp_max_connections_per_address;
  tcp.max_threads = static_cast<int>(settings.tcp_call_threads);
  tcp.io_threads = static_cast<int>(settings.tcp_io_threads);
  tcp.handshake_timeout = Seconds(settings.tcp_handshake_timeout_seconds);
  tcp.message_timeout = Seconds(settings.tcp_message_timeout_seconds);
  tcp.send_timeout = Seconds(settings.tcp_send_timeout_seconds);
  tcp.keepalive_idle = Seconds(settings.tcp_keepalive_idle_seconds);
  tcp.keepalive_interval = Seconds(settings.tcp_keepalive_interval_seconds);
  tcp.keepalive_count = static_cast<int>(settings.tcp_keepalive_count);
  return tcp;
}

datasnap::http::HttpOptions HttpOptionsOf(const settings::Settings& settings) {
  datasnap::http::HttpOptions http;
  http.port = settings.http_port;
  http.max_header_bytes = settings.http_max_header_bytes;
  http.max_body_bytes = settings.http_max_body_bytes;
  http.idle_timeout = Seconds(settings.http_idle_timeout_seconds);
  http.body_timeout = Seconds(settings.http_body_timeout_seconds);
  http.max_connections = settings.http_max_connections;
  http.max_call_threads = settings.http_call_threads;
  http.io_threads = static_cast<int>(settings.http_io_threads);
  http.max_tunnel_sessions = settings.http_max_tunnel_sessions;
  http.max_tunnel_sessions_per_address = settings.http_max_tunnel_sessions_per_address;
  http.tunnel_first_call_timeout = Seconds(settings.http_tunnel_first_call_timeout_seconds);
  http.max_tunnel_unread_bytes = settings.http_max_tunnel_unread_bytes;
  http.max_tunnel_queued_bytes = settings.http_max_tunnel_queued_bytes;
  http.max_rest_sessions = settings.http_max_rest_sessions;
  http.max_body_total_bytes = settings.http_max_body_total_bytes;
  http.body_reserve_bytes = settings.http_body_reserve_bytes;
  return http;
}

void HttpServiceTransport::Start(const datasnap::MethodTable& table) {
  auto service = std::make_unique<datasnap::http::HttpService>(table, options_);
  service->Start();
  service_ = std::move(service);
}

TServerContainer1::TServerContainer1(const settings::Settings& settings)
    : server_methods_class_(MakeTServerMethods1Class(
          db::FromSettings(settings), static_cast<size_t>(settings.idle_mysql_connections))),
      instance_limit_(datasnap::InstanceLimit::Options{settings.max_instances}) {
  ds_server1_ = std::make_unique<datasnap::DSServer>();
  ds_server1_->SetInstanceLimit(&instance_limit_);
  picture_store::Accumulators::Process().SetMaxBytes(settings.accumulator_bytes);
  datasnap::tcp::ReplyBudget::Process().set_cap(static_cast<size_t>(settings.unfetched_reply_bytes));
  ds_server1_->SetBuiltinClasses(datasnap::admin::BuiltinClasses);

  ds_tcp_server_transport1_ = std::make_unique<datasnap::tcp::TcpServerTransport>(
      TcpOptionsOf(settings), datasnap::tcp::DbxProtocol());
  ds_http_service1_ = std::make_unique<HttpServiceTransport>(HttpOptionsOf(settings));

  ds_server_class1_ = std::make_unique<datasnap::DSServerClass>();
  ds_server_class1_->OnGetClass = [this](datasnap::DSServerClass& sender,
                                         const datasnap::ServerClass*& cls) {
    DSServerClass1GetClass(sender, cls);
  };

  ds_server1_->AddTransport(ds_tcp_server_transport1_.get());
  ds_server1_->AddTransport(ds_http_service1_.get());
  ds_server1_->AddServerClass(ds_server_class1_.get());
  ds_server1_->Start();  // AutoStart
  memory_trimmer_ = std::make_unique<MemoryTrimmer>(MemoryTrimmer::Options{});
}

TServerContainer1::~TServerContainer1() {
  memory_trimmer_.reset();
  ds_server_class1_.reset();
  ds_server1_->Stop();  // the HTTP service first, then the TCP/IP transport
  ds_http_service1_.reset();
  ds_tcp_server_transport1_.reset();
  ds_server1_.reset();
}

void TServerContainer1::DSServerClass1GetClass(datasnap::DSServerClass& DSServerClass,
                                               const datasnap::ServerClass*& PersistentClass) {
  (void)DSServerClass;
  PersistentClass = &server_methods_class_;
}

}  // namespace server
