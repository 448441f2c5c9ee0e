#include "datasnap/http/rest_handler.h"

#include <optional>

#include "datasnap/http/http_target.h"
#include "datasnap/http/rest_values.h"
#include "rtl/ansi_code_page.h"

namespace datasnap::http {
namespace {

/// Decodes a segment; invalid UTF-8 becomes U+FFFD so every name and value is clean UTF-8.
std::string DecodeSegment(std::string_view raw) {
  return rtl::TextToUtf8(rtl::Utf8ToText(PercentDecode(raw)));
}

/// The session id the request names: `sid` first, then the Pragma header.
std::optional<std::string> NamedSession(std::string_view query, std::string_view pragma) {
  if (std::optional<std::string> sid = QueryValue(query, rest_policy::kSessionQueryKey)) {
    if (!sid->empty()) return sid;
  }
  size_t at = pragma.find(rest_policy::kPragmaSession);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = pragma.substr(at + rest_policy::kPragmaSession.size());
  id = id.substr(0, id.find(','));
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string_view Prefix(Verb verb) {
  switch (verb) {
    case Verb::kPost:
      return rest_policy::kPostPrefix;
    case Verb::kPut:
      return rest_policy::kPutPrefix;
    case Verb::kDelete:
      return rest_policy::kDeletePrefix;
    case Verb::kGet:
      break;
  }
  return {};
}

HttpReply Expired() {
  HttpReply r =
      HttpReply::Json(rest_policy::kSessionExpiredStatus, rest_policy::kSessionExpiredBody);
  r.reason = rest_policy::kSessionExpiredReason;
  return r;
}

}  // namespace

HttpReply RestHandler::Handle(const RestRequest& request) const {
  Target target = SplitTarget(request.target);
  Route route = RouteOf(target.path);
  std::vector<std::string> segments;
  segments.reserve(route.segments.size());
  for (std::string_view raw : route.segments) segments.push_back(DecodeSegment(raw));

  bool close_session = segments.size() == 1 && request.verb == Verb::kGet &&
                       EqualsNoCase(segments[0], rest_policy::kCloseSession);
  if (segments.size() < 2 && !close_session) {
    return HttpReply::Json(404, rest_policy::kNotFoundBody);
  }

  // The session comes first: a dead one is refused whatever the request asks for. Every answer
  // names the session to use next, a new one when the named one is dead or closed.
  std::optional<std::string> named = NamedSession(target.query, request.pragma);
  HttpReply reply;
  std::string session;
  if (named && !(close_session ? sessions_.Close(*named) : sessions_.Renew(*named))) {
    reply = Expired();
    session = sessions_.Open();
  } else if (close_session) {
    reply = HttpReply::Json(200, rest_policy::kEmptyResult);
    session = sessions_.Open();
  } else {
    session = named ? *named : sessions_.Open();
    reply = Call(request, segments);
  }
  reply.pragma = sessions_.Announce(session);
  return reply;
}

const Method* RestHandler::Named(Verb verb, const std::string& class_name, std::string_view name,
                                 std::string& remote_name) const {
  std::string looked_up;
  if (name.size() >= 2 && name.front() == rest_policy::kQuote &&
      name.back() == rest_policy::kQuote) {
    looked_up = name.substr(1, name.size() - 2);
  } else {
    looked_up = std::string(Prefix(verb)) + std::string(name);
  }
  remote_name = class_name + "." + looked_up;
  return table_.Find(remote_name);
}

bool RestHandler::MayBlock(Verb verb, std::string_view target) const {
  Route route = RouteOf(SplitTarget(target).path);
  if (route.segments.size() < 2) return false;
  std::string remote_name;
  const Method* method =
      Named(verb, DecodeSegment(route.segments[0]), DecodeSegment(route.segments[1]), remote_name);
  return method && (!method->owner || method->owner->create);
}

HttpReply RestHandler::Call(const RestRequest& request,
                            const std::vector<std::string>& segments) const {
  try {
    std::string remote_name;
    const Method* method = Named(request.verb, segments[0], segments[1], remote_name);
    if (!method) {
      throw DbxError(dbx_code::kServerMethodMissing, rest_policy::MethodNotFound(remote_name));
    }

    std::vector<RestValue> values;
    for (size_t i = 2; i < segments.size(); ++i) values.push_back({segments[i], nullptr});
    std::optional<JsonNode> body;
    bool reads_body = request.verb == Verb::kPost || request.verb == Verb::kPut;
    if (reads_body && !request.body.empty()) {
      body = ParseJson(request.body);
      if (!body) throw DbxError(dbx_code::kInvalidArgument, std::string(rest_policy::kInvalidJson));
      JsonNode* list = nullptr;
      if (body->kind == JsonNode::Kind::kObject) {
        for (auto& [key, value] : body->members) {
          if (key == rest_policy::kParametersMember) {
            list = &value;
            break;
          }
        }
      }
      if (list && list->kind == JsonNode::Kind::kArray) {
        // More values than the method takes are refused on their count, before the packed
        // small integers are made into values of their own.
        const size_t listed = list->only_small_ints ? list->small_ints.size() : list->items.size();
        size_t inputs = 0;
        for (const Param& p : method->params) {
          inputs += p.direction == Direction::kIn || p.direction == Direction::kInOut;
        }
        if (values.size() + listed > inputs) {
          throw DbxError(
              dbx_code::kInvalidArgument,
              rest_policy::ConsumedOnly(method->remote_name(), inputs, values.size() + listed));
        }
        if (list->only_small_ints) {
          list->items = list->Elements();
          list->only_small_ints = false;
        }
        for (const JsonNode& item : list->items) values.push_back({std::nullopt, &item});
      } else {
        values.push_back({std::nullopt, &*body});
      }
    }

    std::vector<Value> args = BindArguments(*method, values);
    std::string result;
    {
      // A fresh connection to the server for this one call: its own module instance, released
      // before the answer is written.
      Session call_session(table_, Channel::kRest);
      call_session.Invoke(*method, args);
      call_session.Close();
      result = ResultBody(*method, args);
    }
    return HttpReply::Json(200, result);
  } catch (const std::exception& e) {
    return HttpReply::Json(500, ErrorBody(e.what()));
  } catch (...) {
    return HttpReply::Json(500, ErrorBody(rest_policy::kUnknownException));
  }
}

}  // namespace datasnap::http
