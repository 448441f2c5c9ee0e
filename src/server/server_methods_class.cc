#include "server/server_methods_class.h"

#include <memory>

#include "picture_store/server_methods.h"

namespace server {
namespace {

using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Param;
using datasnap::Value;
using picture_store::TServerMethods1;
using Args = std::vector<Value>;

// Arguments reach a method as the transport decoded them; these take out the declared type, and
// treat a null where a value belongs as that type's empty value.
const rtl::Text& TextArg(const Args& args, size_t i) {
  static const rtl::Text empty;
  if (auto* t = std::get_if<rtl::Text>(&args[i])) return *t;
  if (datasnap::IsNull(args[i])) return empty;
  throw datasnap::DbxError(datasnap::dbx_code::kInvalidArgument, "Invalid parameter data");
}

rtl::OleVariant VariantArg(const Args& args, size_t i) {
  if (auto* v = std::get_if<rtl::OleVariant>(&args[i])) return *v;
  if (datasnap::IsNull(args[i])) return rtl::OleVariant::Null();
  throw datasnap::DbxError(datasnap::dbx_code::kInvalidArgument, "Invalid parameter data");
}

int64_t Int64Arg(const Args& args, size_t i) {
  if (auto* n = std::get_if<int64_t>(&args[i])) return *n;
  if (datasnap::IsNull(args[i])) return 0;
  throw datasnap::DbxError(datasnap::dbx_code::kInvalidArgument, "Invalid parameter data");
}

const rtl::Bytes* StreamArg(const Args& args, size_t i) {
  if (auto* s = std::get_if<datasnap::Stream>(&args[i])) return &s->bytes;
  if (datasnap::IsNull(args[i])) return nullptr;
  throw datasnap::DbxError(datasnap::dbx_code::kInvalidArgument, "Invalid parameter data");
}

Param In(const char* name, DbxType type, int sub_type = 0) {
  return Param{name, type, sub_type, Direction::kIn};
}

TServerMethods1& Self(void* p) { return *static_cast<TServerMethods1*>(p); }

}  // namespace

datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params) {
  datasnap::ServerClass c;
  c.name = "TServerMethods1";
  c.create = [params]() -> std::shared_ptr<void> {
    return std::make_shared<TServerMethods1>(params);
  };
  const Param s = In("s", DbxType::kWideString);
  const Param v = In("V", DbxType::kVariant);
  // One row per remote method: name, parameters, the call.
  c.methods = {
      {"TServerMethods1", "Hello", {s},
       [](void* p, Args& a) { Self(p).Hello(TextArg(a, 0)); }},
      {"TServerMethods1", "ApplyUpdates", {}, [](void* p, Args&) { Self(p).ApplyUpdates(); }},
      {"TServerMethods1", "DataInsert", {v},
       [](void* p, Args& a) { Self(p).DataInsert(VariantArg(a, 0)); }},
      {"TServerMethods1", "GetBytes", {s},
       [](void* p, Args& a) { Self(p).GetBytes(TextArg(a, 0)); }},
      {"TServerMethods1", "ZeroGlobalString", {},
       [](void* p, Args&) { Self(p).ZeroGlobalString(); }},
      {"TServerMethods1", "BuildGlobalString", {v},
       [](void* p, Args& a) { Self(p).BuildGlobalString(VariantArg(a, 0)); }},
      {"TServerMethods1", "GlobalStringToMySQL", {},
       [](void* p, Args&) { Self(p).GlobalStringToMySQL(); }},
      {"TServerMethods1", "ZeroGlobalBuffer", {},
       [](void* p, Args&) { Self(p).ZeroGlobalBuffer(); }},
      {"TServerMethods1",
       "GetstreamByPackets",
       {In("stream", DbxType::kBinaryBlob, 40), In("packetsize", DbxType::kInt64)},
       [](void* p, Args& a) { Self(p).GetstreamByPackets(StreamArg(a, 0), Int64Arg(a, 1)); }},
      {"TServerMethods1", "GlobalBufferToMySQL", {},
       [](void* p, Args&) { Self(p).GlobalBufferToMySQL(); }},
  };
  return c;
}

}  // namespace server
