/*
 * Keeps each client's objects in a short list searched by key address, shares ownership with
 * callers, and lets go of them newest first on release or destruction.
 */
#include "datasnap/client.h"

namespace datasnap {

Client::Client(Channel channel, std::string address, bool lasting)
    : channel_(channel), address_(std::move(address)), lasting_(lasting) {}

Client::~Client() { Release(); }

std::shared_ptr<void> Client::Keep(const void* key,
                                   const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(mutex_);
  for (const auto& [k, kept] : kept_) {
    if (k == key) return kept;
  }
  // If make throws, nothing has been stored yet, so the next call with this key tries again.
  std::shared_ptr<void> made = make();
  kept_.emplace_back(key, made);
  return made;
}

void Client::Release() {
  std::vector<std::pair<const void*, std::shared_ptr<void>>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
  // Outside the lock: a keeper's destructor may take locks of its own.
  while (!kept.empty()) kept.pop_back();
}

}  // namespace datasnap
