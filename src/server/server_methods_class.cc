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

int32_t Int32Arg(const Args& args, size_t i) { return static_cast<int32_t>(Int64Arg(args, i)); }

Param In(const char* name, DbxType type, int sub_type = 0) {
  return Param{name, type, sub_type, Direction::kIn};
}
Param Out(const char* name, DbxType type) { return Param{name, type, 0, Direction::kOut}; }
Param InOut(const char* name, DbxType type) { return Param{name, type, 0, Direction::kInOut}; }
Param Result() { return Param{"ReturnParameter", DbxType::kVariant, 0, Direction::kReturn}; }

// An in/out variant the method may change in place; Null when the caller sent none.
rtl::OleVariant& VariantSlot(Args& args, size_t i) {
  if (!std::holds_alternative<rtl::OleVariant>(args[i])) args[i] = VariantArg(args, i);
  return std::get<rtl::OleVariant>(args[i]);
}

TServerMethods1& Self(void* p) { return *static_cast<TServerMethods1*>(p); }

}  // namespace

datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params,
                                               size_t idle_connections) {
  datasnap::ServerClass c;
  c.name = "TServerMethods1";
  // Instances come and go (REST makes one per request); their MySQL connections stay.
  db::ConnectionPool::Options pooled;
  pooled.max_idle = idle_connections;
  auto pool = std::make_shared<db::ConnectionPool>(params, pooled);
  c.create = [pool]() -> std::shared_ptr<void> { return std::make_shared<TServerMethods1>(pool); };
  const Param s = In("s", DbxType::kWideString);
  const Param v = In("V", DbxType::kVariant);
  // One row per remote method: name, parameters, the call.
  c.methods = {
      {"TServerMethods1", "Hello", {s}, [](void* p, Args& a) { Self(p).Hello(TextArg(a, 0)); }},
      {"TServerMethods1", "ApplyUpdates", {}, [](void* p, Args&) { Self(p).ApplyUpdates(); }},
      {"TServerMethods1",
       "DataInsert",
       {v},
       [](void* p, Args& a) { Self(p).DataInsert(VariantArg(a, 0)); }},
      {"TServerMethods1",
       "GetBytes",
       {s},
       [](void* p, Args& a) { Self(p).GetBytes(TextArg(a, 0)); }},
      {"TServerMethods1",
       "ZeroGlobalString",
       {},
       [](void* p, Args&) { Self(p).ZeroGlobalString(); }},
      {"TServerMethods1",
       "BuildGlobalString",
       {v},
       [](void* p, Args& a) { Self(p).BuildGlobalString(VariantArg(a, 0)); }},
      {"TServerMethods1",
       "GlobalStringToMySQL",
       {},
       [](void* p, Args&) { Self(p).GlobalStringToMySQL(); }},
      {"TServerMethods1",
       "ZeroGlobalBuffer",
       {},
       [](void* p, Args&) { Self(p).ZeroGlobalBuffer(); }},
      {"TServerMethods1",
       "GetstreamByPackets",
       {In("stream", DbxType::kBinaryBlob, 40), In("packetsize", DbxType::kInt64)},
       [](void* p, Args& a) { Self(p).GetstreamByPackets(StreamArg(a, 0), Int64Arg(a, 1)); }},
      {"TServerMethods1",
       "GlobalBufferToMySQL",
       {},
       [](void* p, Args&) { Self(p).GlobalBufferToMySQL(); }},
  };
  // The provider interface, with the ordinals and directions of the platform's.
  const Param provider = In("ProviderName", DbxType::kWideString);
  const Param owner_data = InOut("OwnerData", DbxType::kVariant);
  std::vector<datasnap::Method> provider_methods = {
      {"TServerMethods1",
       "AS_ApplyUpdates",
       {provider, In("Delta", DbxType::kVariant), In("MaxErrors", DbxType::kInt32),
        Out("ErrorCount", DbxType::kInt32), owner_data, Result()},
       [](void* p, Args& a) {
         int32_t errors = 0;
         rtl::OleVariant r = Self(p).AS_ApplyUpdates(TextArg(a, 0), VariantArg(a, 1),
                                                     Int32Arg(a, 2), errors, VariantSlot(a, 4));
         a[3] = int64_t{errors};
         a[5] = std::move(r);
       }},
      {"TServerMethods1",
       "AS_GetRecords",
       {provider, In("Count", DbxType::kInt32), Out("RecsOut", DbxType::kInt32),
        In("Options", DbxType::kInt32), In("CommandText", DbxType::kWideString),
        InOut("Params", DbxType::kVariant), owner_data, Result()},
       [](void* p, Args& a) {
         int32_t recs = 0;
         rtl::OleVariant r =
             Self(p).AS_GetRecords(TextArg(a, 0), Int32Arg(a, 1), recs, Int32Arg(a, 3),
                                   TextArg(a, 4), VariantSlot(a, 5), VariantSlot(a, 6));
         a[2] = int64_t{recs};
         a[7] = std::move(r);
       }},
      {"TServerMethods1",
       "AS_DataRequest",
       {provider, In("Data", DbxType::kVariant), Result()},
       [](void* p, Args& a) { a[2] = Self(p).AS_DataRequest(TextArg(a, 0), VariantArg(a, 1)); }},
      {"TServerMethods1",
       "AS_GetProviderNames",
       {Result()},
       [](void* p, Args& a) { a[0] = Self(p).AS_GetProviderNames(); }},
      {"TServerMethods1",
       "AS_GetParams",
       {provider, owner_data, Result()},
       [](void* p, Args& a) { a[2] = Self(p).AS_GetParams(TextArg(a, 0), VariantSlot(a, 1)); }},
      {"TServerMethods1",
       "AS_RowRequest",
       {provider, In("Row", DbxType::kVariant), In("RequestType", DbxType::kInt32), owner_data,
        Result()},
       [](void* p, Args& a) {
         a[4] = Self(p).AS_RowRequest(TextArg(a, 0), VariantArg(a, 1), Int32Arg(a, 2),
                                      VariantSlot(a, 3));
       }},
      {"TServerMethods1",
       "AS_Execute",
       {provider, In("CommandText", DbxType::kWideString), InOut("Params", DbxType::kVariant),
        owner_data},
       [](void* p, Args& a) {
         Self(p).AS_Execute(TextArg(a, 0), TextArg(a, 1), VariantSlot(a, 2), VariantSlot(a, 3));
       }},
  };
  for (auto& m : provider_methods) c.methods.push_back(std::move(m));
  return c;
}

}  // namespace server
