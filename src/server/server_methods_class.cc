#include "server/server_methods_class.h"

#include <memory>

#include "datasnap/client.h"
#include "picture_store/server_methods.h"
#include "picture_store/uploads.h"

namespace server {
namespace {

/// The key under which a client keeps its share of the uploads.
const char kUploadsKey = 0;

/// The picture store's view of `client`, kept with it from its first instance on, so that its
/// pair lives while the client does (over REST: the session, not the request).
std::shared_ptr<picture_store::UploadClient> UploadClientOf(datasnap::Client& client,
                                                            picture_store::Uploads& uploads) {
  return client.Keep<picture_store::UploadClient>(&kUploadsKey, [&] {
    return uploads.NewClient(client.address(), datasnap::ChannelName(client.channel()),
                             client.lasting());
  });
}

}  // namespace

datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params,
                                               size_t idle_connections,
                                               const picture_store::PictureShared& shared) {
  using picture_store::TServerMethods1;
  // Instances come and go (REST makes one per request); their MySQL connections stay.
  db::ConnectionPool::Options pooled;
  pooled.max_idle = idle_connections;
  auto pool = std::make_shared<db::ConnectionPool>(params, pooled);
  datasnap::ClassBuilder<TServerMethods1> c("TServerMethods1", [pool,
                                                                shared](datasnap::Client& client) {
    return std::make_shared<TServerMethods1>(pool, shared, UploadClientOf(client, shared.uploads));
  });
  AddTServerMethods1Rows(c);
  return std::move(c).Build();
}

}  // namespace server
