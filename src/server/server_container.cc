#include "server/server_container.h"

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/tcp/reply_budget.h"
#include "picture_store/accumulators.h"
#include "server/server_methods_class.h"

namespace server {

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

  datasnap::tcp::TcpOptions tcp;
  tcp.port = settings.tcp_port;
  tcp.max_connections = settings.tcp_max_connections;
  tcp.max_connections_per_address = settings.tcp_max_connections_per_address;
  ds_tcp_server_transport1_ = std::make_unique<datasnap::tcp::TcpServerTransport>(
      tcp, datasnap::tcp::DbxProtocol());

  datasnap::http::HttpOptions http;
  http.port = settings.http_port;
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
