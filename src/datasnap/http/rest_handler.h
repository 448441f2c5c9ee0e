#pragma once

#include <string_view>

#include "datasnap/http/http_reply.h"
#include "datasnap/http/rest_sessions.h"
#include "datasnap/method_table.h"
#include "datasnap/session.h"

namespace datasnap::http {

/// The verbs that reach REST.
enum class Verb { kGet, kPost, kPut, kDelete };

/// One REST request, as the connection read it.
struct RestRequest {
  Verb verb = Verb::kGet;
  /// The request target, query included.
  std::string_view target;
  /// The request's Pragma header, empty when absent.
  std::string_view pragma;
  std::string_view body;
};

/// REST calls: routing to a method, binding its values, running it on a module instance of its
/// own, and the answer with its session header. Handle blocks for the whole call, so it runs on a
/// call thread, never on a socket thread, unless MayBlock says otherwise. Thread-safe.
class RestHandler {
 public:
  RestHandler(const MethodTable& table, RestSessions& sessions)
      : table_(table), sessions_(sessions) {}

  HttpReply Handle(const RestRequest& request) const;
  /// False when the request cannot block: it names no method, or a method of a class without
  /// instances (the built-in ones), which answers from memory. Such a request may be handled
  /// where it was read.
  bool MayBlock(Verb verb, std::string_view target) const;

 private:
  /// The method that the class and method segments (decoded) name for `verb`, or null; the
  /// remote name looked up goes to `remote_name`.
  const Method* Named(Verb verb, const std::string& class_name, std::string_view name,
                      std::string& remote_name) const;
  /// Runs the call named by `segments` (decoded: class, method, values); the answer's body and
  /// status, without the session header.
  HttpReply Call(const RestRequest& request, const std::vector<std::string>& segments) const;

  /// Where calls are looked up; each call makes its own Session over it.
  const MethodTable& table_;
  RestSessions& sessions_;
};

}  // namespace datasnap::http
