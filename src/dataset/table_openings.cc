#include "dataset/table_openings.h"

#include <mutex>

namespace dataset {

Opening TableOpenings::Open(const std::string& table, const std::function<Opening()>& read) {
  return Of(table).opening.Get(read);
}

TableOpenings::Table& TableOpenings::Of(const std::string& table) {
  {
    std::shared_lock lock(mutex_);
    auto it = tables_.find(table);
    if (it != tables_.end()) return *it->second;
  }
  std::unique_lock lock(mutex_);
  auto& entry = tables_[table];
  if (!entry) entry = std::make_unique<Table>();
  return *entry;
}

}  // namespace dataset
