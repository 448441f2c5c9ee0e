/*
 * Builds a fresh method table on each start and drives the attached transports, with running_
 * recording which of them a stop has to undo.
 */
#include "datasnap/ds_server.h"

#include "datasnap/channel.h"

namespace datasnap {

DSServer::~DSServer() { Stop(); }

void DSServer::SetBuiltinClasses(
    std::function<std::vector<ServerClass>(const MethodTable&)> builtins) {
  builtins_ = std::move(builtins);
}

void DSServer::Start() {
  if (started_) return;
  table_ = MethodTable();
  table_.set_instance_limit(instance_limit_);
  if (builtins_) {
    for (ServerClass& c : builtins_(table_)) table_.AddClass(std::move(c));
  }
  for (const ServerClass& c : classes_) table_.AddClass(c);
  table_.set_stats(stats_);
  // Sized only now, when every class is in the table and before a transport can deliver a call.
  if (stats_) stats_->SetShape(kChannelCount, table_.method_count());
  try {
    for (ServerTransport* t : transports_) {
      t->Start(table_);
      running_.push_back(t);
    }
  } catch (...) {
    Stop();
    throw;
  }
  started_ = true;
}

void DSServer::Stop() {
  while (!running_.empty()) {
    ServerTransport* t = running_.back();
    // Removed before its Stop runs, so a transport is not stopped twice if that call throws.
    running_.pop_back();
    t->Stop();
  }
  started_ = false;
}

}  // namespace datasnap
