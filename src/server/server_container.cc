#include "server/server_container.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/tcp/reply_budget.h"
#include "picture_store/accumulators.h"
#include "server/server_methods_class.h"

namespace server {

namespace {

std::chrono::seconds Seconds(uint64_t n) { return std::chrono::seconds(static_cast<int64_t>(n)); }

/// Descriptors the program needs besides its clients' connections and its MySQL connections:
/// listeners, event loops, files.
constexpr uint64_t kOtherDescriptors = 64;

/// The connection caps follow the open-file limit (first raised to its hard limit), so that a
/// connection the caps let in is never refused for want of a descriptor, nor a MySQL
/// connection for want of one a client took.
void FitConnectionCaps(datasnap::tcp::TcpOptions& tcp, datasnap::http::HttpOptions& http,
                       uint64_t mysql_connections) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < r.rlim_max && r.rlim_max != RLIM_INFINITY) {
    rlimit raised{r.rlim_max, r.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return;
  const uint64_t limit = r.rlim_cur;
  const uint64_t reserve = mysql_connections + kOtherDescriptors;
  const uint64_t room = limit > reserve + 2 ? limit - reserve : 2;
  const uint64_t wanted = uint64_t{tcp.max_connections} + http.max_connections;
  if (wanted <= room) return;
  // Each transport keeps its share of what the settings ask for.
  tcp.max_connections =
      static_cast<size_t>(std::max<uint64_t>(1, room * tcp.max_connections / wanted));
  http.max_connections = static_cast<size_t>(std::max<uint64_t>(1, room - tcp.max_connections));
  std::fprintf(stderr,
               "vornhold: the open-file limit is %llu, so at most %zu TCP/IP and %zu HTTP "
               "connections are taken at once\n",
               static_cast<unsigned long long>(limit), tcp.max_connections, http.max_connections);
}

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
  datasnap::tcp::ReplyBudget::Process().set_cap(
      static_cast<size_t>(settings.unfetched_reply_bytes));
  ds_server1_->SetBuiltinClasses(datasnap::admin::BuiltinClasses);

  datasnap::tcp::TcpOptions tcp = TcpOptionsOf(settings);
  datasnap::http::HttpOptions http = HttpOptionsOf(settings);
  FitConnectionCaps(tcp, http, settings.max_instances + settings.idle_mysql_connections);
  ds_tcp_server_transport1_ =
      std::make_unique<datasnap::tcp::TcpServerTransport>(tcp, datasnap::tcp::DbxProtocol());
  ds_http_service1_ = std::make_unique<HttpServiceTransport>(http);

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
