#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/ascii.h"

namespace datasnap::http {

/// Which part of the service a request path belongs to.
enum class Context {
  kNone,    ///< not ours: 404
  kRest,    ///< /datasnap/rest/...
  kTunnel,  ///< /datasnap/tunnel[/]
  kCache,   ///< /datasnap/cache/...
};

/// A request path, routed.
struct Route {
  Context context = Context::kNone;
  /// For kRest: the raw (still escaped) segments after "rest/", a single empty last one dropped.
  std::vector<std::string_view> segments;
};

/// Splits a request target at its first raw '?'.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target SplitTarget(std::string_view target);

/// Routes a path (the target before '?'); context segments are matched before decoding.
Route RouteOf(std::string_view path);

/// Percent-decodes `s`: "%XX" becomes its byte, "+" stays "+", a malformed escape stays as it is.
std::string PercentDecode(std::string_view s);

/// The decoded value of the first `key=` in a query string; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

using rtl::EqualsNoCase;

}  // namespace datasnap::http
