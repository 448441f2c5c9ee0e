/*
 * Makes module instances on demand and keeps them for later calls. Invoke goes through Prepare,
 * which looks the instance up by the method's owner, so a method must be registered in a table
 * before its instance can be found.
 */
#include "datasnap/session.h"

#include "datasnap/dbx_errors.h"

namespace datasnap {

Session::Session(const MethodTable& table, Channel channel, std::string address)
    : table_(table),
      channel_(channel),
      client_(std::make_shared<Client>(channel, std::move(address))),
      owns_client_(true) {}

// channel_ is declared before client_, so it is read before the move empties the pointer.
Session::Session(const MethodTable& table, std::shared_ptr<Client> client)
    : table_(table), channel_(client->channel()), client_(std::move(client)), owns_client_(false) {}

Session::~Session() { Close(); }

void Session::Close() {
  // Released one by one, outside the map, so an instance's destructor sees a consistent session.
  while (!instances_.empty()) {
    auto node = instances_.extract(instances_.begin());
    node.mapped().instance.reset();
    node.mapped().slot.reset();
  }
  if (owns_client_) client_->Release();
}

void* Session::Prepare(const Method& method) {
  const ServerClass* cls = method.owner;
  if (!cls || !cls->create) return nullptr;
  auto it = instances_.find(cls);
  if (it != instances_.end()) return it->second.instance.get();
  Held held;
  // The slot is taken before construction, and the map gains an entry only once both steps have
  // succeeded.
  if (InstanceLimit* limit = table_.instance_limit()) held.slot = limit->Acquire(channel_);
  held.instance = cls->create(*client_);
  void* raw = held.instance.get();
  instances_.emplace(cls, std::move(held));
  return raw;
}

void Session::Invoke(const Method& method, std::vector<Value>& args) {
  void* instance = Prepare(method);
  if (args.size() != method.params.size()) throw InvalidParameterError();
  method.invoke(instance, args);
}

}  // namespace datasnap
