#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datasnap/http/http_target.h"
#include "datasnap/method_table.h"

namespace datasnap::http {

/// The verbs the service answers; HEAD is answered as GET, headers only.
enum class Verb { kGet, kPost, kPut, kDelete };

/// One request, routed once as it is read: the context of the service it goes to and, for REST,
/// the method it names. The blocking decision and the handlers read it as it is; none of them
/// splits, decodes or looks up the target again.
struct RoutedRequest {
  Verb verb = Verb::kGet;
  Context context = Context::kNone;
  /// The query string (after the first '?'), still escaped.
  std::string query;
  /// For kRest: the segments after "rest/", percent-decoded, invalid UTF-8 as U+FFFD.
  std::vector<std::string> segments;
  /// For kRest with at least two segments: "<class segment>.<looked-up name>", where the name is
  /// the method segment with the verb's prefix, or unquoted when quoted.
  std::string remote_name;
  /// The method remote_name names; null when none does.
  const Method* method = nullptr;
  /// The request's Pragma headers joined by ','; empty when absent.
  std::string pragma;
};

/// Routes `target` (the request target, query included) for `verb`; REST methods are looked up
/// in `table`.
RoutedRequest RouteRequest(const MethodTable& table, Verb verb, std::string_view target,
                           std::string pragma = {});

/// Whether answering `request` may block: a REST call of a method whose row says it may (those
/// wait on MySQL or an instance). Anything else answers from memory and may be answered where it
/// was read.
bool MayBlock(const RoutedRequest& request);

}  // namespace datasnap::http
