#include "server/server_methods_class.h"

#include <memory>

#include "picture_store/server_methods.h"

namespace server {

datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params,
                                               size_t idle_connections,
                                               const picture_store::PictureShared& shared) {
  using picture_store::TServerMethods1;
  // Instances come and go (REST makes one per request); their MySQL connections stay.
  db::ConnectionPool::Options pooled;
  pooled.max_idle = idle_connections;
  auto pool = std::make_shared<db::ConnectionPool>(params, pooled);
  datasnap::ClassBuilder<TServerMethods1> c("TServerMethods1", [pool, shared] {
    return std::make_shared<TServerMethods1>(pool, shared);
  });
  AddTServerMethods1Rows(c);
  return std::move(c).Build();
}

}  // namespace server
