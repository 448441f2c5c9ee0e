#pragma once

#include "datasnap/method_binder.h"
#include "datasnap/method_table.h"
#include "db/connection.h"
#include "picture_store/server_methods.h"

namespace server {

/// The remote-callable class TServerMethods1: its instances connect with `params`, and its
/// method table lists the seventeen methods with their parameters as callers see them. Up to
/// `idle_connections` MySQL connections of instances gone are kept for the next ones. Every
/// instance shares `shared`, which must outlive the class.
datasnap::ServerClass MakeTServerMethods1Class(const db::ConnectParams& params,
                                               size_t idle_connections,
                                               const picture_store::PictureShared& shared);

/// The rows of TServerMethods1, bound to the member functions of the same names of `Module`: the
/// picture module in service, a stand-in with the same signatures in tests. One row per remote
/// method: its name, its parameters, the function.
template <typename Module>
void AddTServerMethods1Rows(datasnap::ClassBuilder<Module>& c) {
  using namespace datasnap;
  const Param s = In("s", declared::kString);
  const Param v = In("V", declared::kOleVariant);
  c.Add("Hello", {s}, &Module::Hello)
      .Add("ApplyUpdates", {}, &Module::ApplyUpdates)
      .Add("DataInsert", {v}, &Module::DataInsert)
      .Add("GetBytes", {s}, &Module::GetBytes)
      .Add("ZeroGlobalString", {}, &Module::ZeroGlobalString)
      .Add("BuildGlobalString", {v}, &Module::BuildGlobalString)
      .Add("GlobalStringToMySQL", {}, &Module::GlobalStringToMySQL)
      .Add("ZeroGlobalBuffer", {}, &Module::ZeroGlobalBuffer)
      .Add("GetstreamByPackets",
           {In("stream", declared::kMemoryStream, 40), In("packetsize", declared::kInt64)},
           static_cast<void (Module::*)(rtl::Bytes*, int64_t)>(&Module::GetstreamByPackets))
      .Add("GlobalBufferToMySQL", {}, &Module::GlobalBufferToMySQL);
  // The provider interface, with the ordinals and directions of the platform's.
  const Param provider = In("ProviderName", declared::kWideString);
  const Param owner_data = InOut("OwnerData", declared::kOleVariant);
  const Param result = Result(declared::kOleVariant);
  c.Add("AS_ApplyUpdates",
        {provider, In("Delta", declared::kOleVariant), In("MaxErrors", declared::kInteger),
         Out("ErrorCount", declared::kInteger), owner_data, result},
        &Module::AS_ApplyUpdates)
      .Add("AS_GetRecords",
           {provider, In("Count", declared::kInteger), Out("RecsOut", declared::kInteger),
            In("Options", declared::kInteger), In("CommandText", declared::kWideString),
            InOut("Params", declared::kOleVariant), owner_data, result},
           &Module::AS_GetRecords)
      .Add("AS_DataRequest", {provider, In("Data", declared::kOleVariant), result},
           &Module::AS_DataRequest)
      .Add("AS_GetProviderNames", {result}, &Module::AS_GetProviderNames)
      .Add("AS_GetParams", {provider, owner_data, result}, &Module::AS_GetParams)
      .Add("AS_RowRequest",
           {provider, In("Row", declared::kOleVariant), In("RequestType", declared::kInteger),
            owner_data, result},
           &Module::AS_RowRequest)
      .Add("AS_Execute",
           {provider, In("CommandText", declared::kWideString),
            InOut("Params", declared::kOleVariant), owner_data},
           &Module::AS_Execute);
}

}  // namespace server
