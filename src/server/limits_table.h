#pragma once

#include <string>

namespace server {

/// The Limits table of doc/limits.md (its header and rows, in Markdown): each limit with its
/// default, taken from the options of the component it applies to, and what happens beyond it.
std::string LimitsTable();

}  // namespace server
