/*
 * Turns a request target into a RoutedRequest: it splits off the query, finds the context, and for
 * REST decodes the segments and looks up the method. The table must outlive the result, which
 * keeps a pointer to the method found.
 */
#include "datasnap/http/routed_request.h"

#include "datasnap/http/http_policy.h"
#include "rtl/ansi_code_page.h"

namespace datasnap::http {
namespace {

/// Decodes a segment; invalid UTF-8 becomes U+FFFD so every name and value is clean UTF-8.
std::string DecodeSegment(std::string_view raw) {
  return rtl::TextToUtf8(rtl::Utf8ToText(PercentDecode(raw)));
}

std::string_view Prefix(Verb verb) {
  switch (verb) {
    case Verb::kPost:
      return http_policy::kPostPrefix;
    case Verb::kPut:
      return http_policy::kPutPrefix;
    case Verb::kDelete:
      return http_policy::kDeletePrefix;
    case Verb::kGet:
      break;
  }
  return {};
}

/// The remote name that the class and method segments (decoded) name for `verb`.
std::string RemoteName(Verb verb, std::string_view class_name, std::string_view name) {
  std::string out(class_name);
  out += '.';
  // The length check keeps a lone quote from serving as both opening and closing one. A quoted
  // name gets no verb prefix, so it can name a method directly.
  if (name.size() >= 2 && name.front() == http_policy::kQuote &&
      name.back() == http_policy::kQuote) {
    out += name.substr(1, name.size() - 2);
  } else {
    out += Prefix(verb);
    out += name;
  }
  return out;
}

}  // namespace

RoutedRequest RouteRequest(const MethodTable& table, Verb verb, std::string_view target,
                           std::string pragma) {
  RoutedRequest request;
  request.verb = verb;
  request.pragma = std::move(pragma);
  Target parts = SplitTarget(target);
  request.query = parts.query;
  Route route = RouteOf(parts.path);
  request.context = route.context;
  // Other contexts keep empty segments and a null method, so MayBlock is false for them.
  if (route.context != Context::kRest) return request;
  request.segments.reserve(route.segments.size());
  // Decoding comes after the split, so an escaped slash stays inside its segment.
  for (std::string_view raw : route.segments) request.segments.push_back(DecodeSegment(raw));
  if (request.segments.size() >= 2) {
    request.remote_name = RemoteName(verb, request.segments[0], request.segments[1]);
    request.method = table.Find(request.remote_name);
  }
  return request;
}

bool MayBlock(const RoutedRequest& request) { return request.method && request.method->may_block; }

}  // namespace datasnap::http
