/*
 * Breaks a request target into path and query, routes the path by its first two segments, and
 * looks up decoded query values. Routing works on the raw text, so an escaped slash, %2F, does not
 * split a segment. The views handed back point into the caller's buffer, which must outlive them.
 */
#include "datasnap/http/http_target.h"

#include "datasnap/http/http_policy.h"

namespace datasnap::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Raw segments of `path` after its leading '/'.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  // Empty segments are kept: "/a//b" gives "a", "", "b", and "/" alone gives one empty segment.
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Route RouteOf(std::string_view path) {
  std::vector<std::string_view> segs = Segments(path);
  Route route;
  if (segs.size() < 2 || !EqualsNoCase(segs[0], http_policy::kDsContext)) return route;
  std::string_view context = segs[1];
  segs.erase(segs.begin(), segs.begin() + 2);
  // One trailing slash only ends the path.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  if (EqualsNoCase(context, http_policy::kRestContext)) {
    route.context = Context::kRest;
    route.segments = std::move(segs);
  } else if (EqualsNoCase(context, http_policy::kTunnelContext)) {
    // Anything after the tunnel segment leaves the context at kNone, so /datasnap/tunnel/x is not
    // routed.
    if (segs.empty()) route.context = Context::kTunnel;
  } else if (EqualsNoCase(context, http_policy::kCacheContext)) {
    route.context = Context::kCache;
  }
  return route;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%', so a final "%4" is copied as it stands; "%41" gives 4 *
    // 16 + 1 = 65, 'A'.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // The name is decoded before it is compared, so "%73id=7" matches the key "sid"; a match
    // without '=' yields an empty string, not nullopt.
    if (PercentDecode(name) == key) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace datasnap::http
