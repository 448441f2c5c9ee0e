#include "datasnap/http/rest_handler.h"

#include <optional>

#include "datasnap/call.h"
#include "datasnap/call_log.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/http/http_target.h"
#include "datasnap/http/rest_json.h"
#include "datasnap/http/rest_values.h"

namespace datasnap::http {
namespace {

/// The session id the request names: `sid` first, then the Pragma header.
std::optional<std::string> NamedSession(std::string_view query, std::string_view pragma) {
  if (std::optional<std::string> sid = QueryValue(query, http_policy::kSessionQueryKey)) {
    if (!sid->empty()) return sid;
  }
  size_t at = pragma.find(http_policy::kPragmaSession);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = pragma.substr(at + http_policy::kPragmaSession.size());
  id = id.substr(0, id.find(','));
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

/// The values of a call to `method`: the URL's after the method segment, then the body's (parsed
/// into `json`, which they point into). Throws DbxError on a malformed body and on too many
/// values.
void CollectValues(const RoutedRequest& request, std::string_view body, const Method& method,
                   std::optional<JsonNode>& json, std::vector<RestValue>& values) {
  for (size_t i = 2; i < request.segments.size(); ++i) {
    values.push_back({request.segments[i], nullptr});
  }
  bool reads_body = request.verb == Verb::kPost || request.verb == Verb::kPut;
  if (!reads_body || body.empty()) return;
  json = ParseJson(body);
  if (!json) throw DbxError(dbx_code::kInvalidArgument, std::string(http_policy::kInvalidJson));
  JsonNode* list = nullptr;
  if (json->kind == JsonNode::Kind::kObject) {
    for (auto& [key, value] : json->members) {
      if (key == http_policy::kParametersMember) {
        list = &value;
        break;
      }
    }
  }
  if (!list || list->kind != JsonNode::Kind::kArray) {
    values.push_back({std::nullopt, &*json});
    return;
  }
  // More values than the method takes are refused on their count, before the packed small
  // integers are made into values of their own.
  const size_t listed = list->only_small_ints ? list->small_ints.size() : list->items.size();
  size_t inputs = 0;
  for (const Param& p : method.params) {
    inputs += p.direction == Direction::kIn || p.direction == Direction::kInOut;
  }
  if (values.size() + listed > inputs) {
    throw DbxError(dbx_code::kInvalidArgument,
                   http_policy::ConsumedOnly(method.remote_name(), inputs, values.size() + listed));
  }
  if (list->only_small_ints) {
    list->items = list->Elements();
    list->only_small_ints = false;
  }
  for (const JsonNode& item : list->items) values.push_back({std::nullopt, &item});
}

}  // namespace

HttpReply RestHandler::Handle(const RoutedRequest& request, std::string_view body,
                              bool authenticated, std::string_view client) const {
  const std::vector<std::string>& segments = request.segments;
  bool close_session = segments.size() == 1 && request.verb == Verb::kGet &&
                       EqualsNoCase(segments[0], http_policy::kCloseSession);
  if (segments.size() < 2 && !close_session) {
    return HttpReply::Of(http_policy::kNotFound);
  }

  // The session comes first: a dead one is refused whatever the request asks for. Every answer
  // names the session to use next, a new one when the named one is dead or closed.
  std::optional<std::string> named = NamedSession(request.query, request.pragma);
  // With logins required every live session was opened by a request that logged in, so naming
  // one stands for the credentials. A dead or unknown one is not told apart from none.
  if (login_required_ && !authenticated && !(named && sessions_.Renew(*named))) {
    return Unauthorized();
  }
  HttpReply reply;
  std::string session;
  if (named && !(close_session ? sessions_.Close(*named) : sessions_.Renew(*named))) {
    reply = HttpReply::Of(http_policy::kSessionExpired);
    session = sessions_.Open(client);
  } else if (close_session) {
    reply = HttpReply::Of(http_policy::kSessionClosed);
    session = sessions_.Open(client);
  } else {
    session = named ? *named : sessions_.Open(client);
    // A call in a session is that session's client's; one naming none is a client of its own.
    reply = Call(request, body, named ? sessions_.ClientOf(*named, CallerPeer()) : nullptr);
  }
  reply.pragma = sessions_.Announce(session);
  return reply;
}

HttpReply RestHandler::Call(const RoutedRequest& request, std::string_view body,
                            std::shared_ptr<Client> client) const {
  CallRecord call(table_, Channel::kRest, request.method, request.remote_name);
  try {
    if (!request.method) {
      throw DbxError(dbx_code::kServerMethodMissing, MethodNotFoundText(request.remote_name));
    }
    const Method& method = *request.method;
    std::optional<JsonNode> json;
    std::vector<RestValue> values;
    CollectValues(request, body, method, json, values);
    std::vector<Value> args = BindArguments(method, values);
    std::string result;
    {
      // A fresh connection to the server for this one call: its own module instance, released
      // before the answer is written.
      if (!client) {
        client = std::make_shared<Client>(Channel::kRest, std::string(CallerPeer()), false);
      }
      Session call_session(table_, std::move(client));
      call_session.Invoke(method, args);
      call_session.Close();
      result = ResultBody(method, args);
    }
    call.Succeeded();
    return HttpReply::Json(200, result);
  } catch (...) {
    // The one place a REST call's failure becomes its answer: the error's message alone.
    return HttpReply::Json(http_policy::kFailedStatus, ErrorBody(call.Failed().message));
  }
}

}  // namespace datasnap::http
