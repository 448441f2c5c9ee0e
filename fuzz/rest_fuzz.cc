// The REST request router and its JSON body binding on arbitrary requests, against a fake class
// with the real class's parameter shapes and the built-in classes. The input is the verb (first
// byte, low two bits), then the target and the Pragma header each ending at a newline, then the
// body. Every request must get an answer with a status and a session header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/http/clock.h"
#include "datasnap/http/rest_handler.h"
#include "datasnap/http/rest_sessions.h"

namespace {

using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Param;
using datasnap::Value;
namespace http = datasnap::http;

Param P(std::string name, DbxType type, Direction dir = Direction::kIn, int sub = 0) {
  return Param{std::move(name), type, sub, dir};
}

struct Module {};

datasnap::ServerClass FakeClass() {
  datasnap::ServerClass cls;
  cls.name = "TServerMethods1";
  cls.create = [](datasnap::Client&) { return std::make_shared<Module>(); };
  auto method = [&](std::string name, std::vector<Param> params,
                    std::function<void(std::vector<Value>&)> body) {
    datasnap::Method m;
    m.class_name = cls.name;
    m.method_name = std::move(name);
    m.params = std::move(params);
    m.invoke = [body](void*, std::vector<Value>& args) { body(args); };
    cls.methods.push_back(std::move(m));
  };
  auto nothing = [](std::vector<Value>&) {};
  method("Hello", {P("s", DbxType::kWideString)}, nothing);
  method("DataInsert", {P("V", DbxType::kVariant)}, nothing);
  method("GetstreamByPackets",
         {P("stream", DbxType::kBinaryBlob, Direction::kIn, 40), P("packetsize", DbxType::kInt64)},
         nothing);
  method("Mix",
         {P("a", DbxType::kWideString), P("b", DbxType::kInt64, Direction::kInOut),
          P("c", DbxType::kWideString, Direction::kOut),
          P("ReturnParameter", DbxType::kBoolean, Direction::kReturn)},
         [](std::vector<Value>& a) {
           a[2] = a[0];
           a[3] = true;
         });
  method("Numbers",
         {P("a", DbxType::kInt32), P("b", DbxType::kInt8), P("c", DbxType::kUInt16),
          P("d", DbxType::kUInt64), P("e", DbxType::kDouble), P("f", DbxType::kBoolean),
          P("g", DbxType::kAnsiString), P("ReturnParameter", DbxType::kInt64, Direction::kReturn)},
         [](std::vector<Value>& a) { a[7] = a[0]; });
  method("Add",
         {P("a", DbxType::kInt64), P("b", DbxType::kInt64),
          P("ReturnParameter", DbxType::kInt64, Direction::kReturn)},
         [](std::vector<Value>& a) { a[2] = a[0]; });
  method("Echo",
         {P("V", DbxType::kVariant), P("ReturnParameter", DbxType::kVariant, Direction::kReturn)},
         [](std::vector<Value>& a) { a[1] = a[0]; });
  method("Fail", {}, [](std::vector<Value>&) { throw rtl::Exception("EFake", "fake"); });
  return cls;
}

struct World {
  World() {
    for (auto& c : datasnap::admin::BuiltinClasses(table)) table.AddClass(std::move(c));
    table.AddClass(FakeClass());
  }
  datasnap::MethodTable table;
};

std::string_view Line(std::string_view& rest) {
  size_t n = rest.find('\n');
  std::string_view line = rest.substr(0, n);
  rest.remove_prefix(n == std::string_view::npos ? rest.size() : n + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto verb = static_cast<http::Verb>(data[0] & 3);
  std::string_view target = Line(rest);
  std::string pragma(Line(rest));
  http::RoutedRequest request = http::RouteRequest(world.table, verb, target, std::move(pragma));

  http::RestSessions sessions(http::Clock::Steady(), std::chrono::minutes(20));
  http::RestHandler handler(world.table, sessions);
  // The socket thread asks this of every request before it decides where the call runs.
  static_cast<void>(http::MayBlock(request));
  http::HttpReply reply = handler.Handle(request, rest);
  if (reply.status < 200 || reply.status > 599) std::abort();
  if (reply.status != 404 && reply.pragma.empty()) std::abort();
  return 0;
}
