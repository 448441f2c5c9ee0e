#pragma once

#include <string>
#include <string_view>

#include "datasnap/http/http_policy.h"

namespace datasnap::http {

/// An answer of the service before it meets the wire; the connection adds the fixed headers.
struct HttpReply {
  int status = 200;
  /// Empty: the standard phrase of `status`.
  std::string reason;
  std::string content_type{http_policy::kJsonContentType};
  std::string body;
  /// The Pragma header; empty for none.
  std::string pragma;
  /// The WWW-Authenticate header; empty for none.
  std::string www_authenticate;
  /// Close the connection after this answer.
  bool close = false;

  static HttpReply Json(int status, std::string_view body) {
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
  }
  /// The fixed answer `a`.
  static HttpReply Of(const http_policy::Answer& a) {
    HttpReply r = Json(a.status, a.body);
    r.reason = a.reason;
    return r;
  }
};

/// The answer to a request that needs credentials it lacks, or whose credentials are wrong.
inline HttpReply Unauthorized() {
  HttpReply r = HttpReply::Of(http_policy::kUnauthorized);
  r.www_authenticate = http_policy::kBasicChallenge;
  return r;
}

}  // namespace datasnap::http
