#pragma once

#include <memory>
#include <string_view>

#include "datasnap/client.h"
#include "datasnap/http/http_reply.h"
#include "datasnap/http/rest_sessions.h"
#include "datasnap/http/routed_request.h"
#include "datasnap/method_table.h"
#include "datasnap/session.h"

namespace datasnap::http {

/// REST calls: the session every answer names, binding a call's values, running it on a module
/// instance of its own, and its result. Handle blocks for the whole call when MayBlock(request)
/// says so; such a request runs on a call thread, or on a socket thread set aside for calls.
/// Thread-safe.
class RestHandler {
 public:
  /// `login_required`: a request must carry valid credentials (`authenticated`) or name a live
  /// session, which only such a request can have opened.
  RestHandler(const MethodTable& table, RestSessions& sessions, bool login_required = false)
      : table_(table), sessions_(sessions), login_required_(login_required) {}

  /// Answers a request routed to REST; `body` is the request's body. Renews, opens or closes the
  /// session the request names, and runs the call unless that session is dead; a session opened
  /// counts for `client`, the client's address. Without a login where one is required: 401, and
  /// no session.
  HttpReply Handle(const RoutedRequest& request, std::string_view body, bool authenticated = false,
                   std::string_view client = {}) const;

 private:
  /// Binds, runs and answers the call `request` names for `client` (null: a request that names
  /// no session, a client for this call alone): the answer's body and status, without the
  /// session header.
  HttpReply Call(const RoutedRequest& request, std::string_view body,
                 std::shared_ptr<Client> client) const;

  /// Where calls are looked up; each call makes its own Session over it.
  const MethodTable& table_;
  RestSessions& sessions_;
  const bool login_required_;
};

}  // namespace datasnap::http
