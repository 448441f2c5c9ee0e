/*
 * Registers remote classes and finds their methods through one map keyed by the lower-cased full
 * name, while classes are found by a scan of the list.
 */
#include "datasnap/method_table.h"

#include <algorithm>
#include <stdexcept>

#include "rtl/ascii.h"

namespace datasnap {
namespace {

std::string Lower(std::string_view s) { return rtl::LowerAscii(s); }

}  // namespace

bool Method::has_outputs() const {
  return std::any_of(params.begin(), params.end(),
                     [](const Param& p) { return p.direction != Direction::kIn; });
}

void MethodTable::AddClass(ServerClass cls) {
  // The class moves to the heap before its rows are linked, so the owner and row pointers stay
  // valid when classes_ grows.
  auto owned = std::make_unique<ServerClass>(std::move(cls));
  for (Method& m : owned->methods) {
    m.owner = owned.get();
    // Read before the row is inserted, so the first row gets 0, the second 1.
    m.index = by_name_.size();
    if (!by_name_.emplace(Lower(m.remote_name()), &m).second) {
      throw std::logic_error("duplicate remote method " + m.remote_name());
    }
  }
  classes_.push_back(std::move(owned));
}

const Method* MethodTable::Find(std::string_view remote_name) const {
  auto it = by_name_.find(Lower(remote_name));
  return it == by_name_.end() ? nullptr : it->second;
}

const ServerClass* MethodTable::FindClass(std::string_view name) const {
  std::string lower = Lower(name);
  for (const auto& c : classes_) {
    if (Lower(c->name) == lower) return c.get();
  }
  return nullptr;
}

}  // namespace datasnap
