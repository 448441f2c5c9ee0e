#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/http/rest_json.h"
#include "datasnap/method_table.h"

namespace datasnap::http {

/// One value a REST call received: a URL segment's decoded bytes, or a value of the body.
struct RestValue {
  /// Set for a URL segment.
  std::optional<std::string> url;
  /// Set for a body value; it lives in the caller's parsed body.
  const JsonNode* json = nullptr;
};

/// The method's argument vector: its input parameters (in and in/out) filled from `values` in
/// order, missing ones given their defaults, the rest null. Throws rtl::Exception with the REST
/// texts on too many values and on conversion failures.
std::vector<Value> BindArguments(const Method& method, const std::vector<RestValue>& values);

/// {"result":[...]}: the out and in/out values in declaration order, then the return value.
std::string ResultBody(const Method& method, const std::vector<Value>& args);
/// {"error":"<message>"}
std::string ErrorBody(std::string_view message);

}  // namespace datasnap::http
