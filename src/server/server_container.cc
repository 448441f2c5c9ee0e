#include "server/server_container.h"

#include "server/server_methods_class.h"

namespace server {

TServerContainer1::TServerContainer1(const settings::Settings& settings)
    : server_methods_class_(MakeTServerMethods1Class(db::FromSettings(settings))) {
  ds_server1_ = std::make_unique<datasnap::DSServer>();

  datasnap::tcp::TcpOptions tcp;
  tcp.port = settings.tcp_port;
  ds_tcp_server_transport1_ = std::make_unique<datasnap::tcp::TcpServerTransport>(
      tcp, datasnap::tcp::DbxProtocol());

  ds_server_class1_ = std::make_unique<datasnap::DSServerClass>();
  ds_server_class1_->OnGetClass = [this](datasnap::DSServerClass& sender,
                                         const datasnap::ServerClass*& cls) {
    DSServerClass1GetClass(sender, cls);
  };

  ds_server1_->AddTransport(ds_tcp_server_transport1_.get());
  ds_server1_->AddServerClass(ds_server_class1_.get());
  ds_server1_->Start();  // AutoStart
}

TServerContainer1::~TServerContainer1() {
  ds_server_class1_.reset();
  ds_server1_->Stop();
  ds_tcp_server_transport1_.reset();
  ds_server1_.reset();
}

void TServerContainer1::DSServerClass1GetClass(datasnap::DSServerClass& DSServerClass,
                                               const datasnap::ServerClass*& PersistentClass) {
  (void)DSServerClass;
  PersistentClass = &server_methods_class_;
}

}  // namespace server
