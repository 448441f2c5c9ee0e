/*
 * Defines the error code, with its own category, that reports an exhausted body budget.
 */
#include "datasnap/http/request_body.h"

#include <string>

namespace datasnap::http {
namespace {

class BudgetCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vornhold.body_budget"; }
  std::string message(int) const override { return "the service holds too many request bodies"; }
};

}  // namespace

boost::system::error_code OverBudgetError() {
  // Static because an error_code keeps only a pointer to its category.
  static const BudgetCategory category;
  return {1, category};
}

}  // namespace datasnap::http
