#include "datasnap/tcp/dbx_connection.h"

namespace datasnap::tcp {

struct DbxConnection::Impl {
  Impl(const MethodTable& methods, DbxOptions opts) : options(opts), session(methods) {}
  DbxOptions options;
  Session session;
  bool closed = false;
};

DbxConnection::DbxConnection(const MethodTable& methods, DbxOptions options)
    : impl_(std::make_unique<Impl>(methods, options)) {}

DbxConnection::~DbxConnection() = default;

DbxConnection::Status DbxConnection::Feed(std::string_view, std::string&) {
  impl_->closed = true;
  return Status::kClose;
}

bool DbxConnection::mid_message() const { return false; }
bool DbxConnection::closed() const { return impl_->closed; }
void DbxConnection::Close() { impl_->session.Close(); }
Session& DbxConnection::session() { return impl_->session; }

}  // namespace datasnap::tcp
