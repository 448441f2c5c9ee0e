// The provider interface of the module: remote client datasets reach DataSetProvider1 here.

#include "picture_store/server_methods.h"
#include "rtl/ascii.h"
#include "rtl/echo.h"

namespace picture_store {
namespace {

// An absent packet becomes Null, whereas a present but empty one still goes out as a byte array.
rtl::OleVariant PacketOrNull(const std::optional<std::string>& packet) {
  return packet ? rtl::OleVariant::ByteArray(*packet) : rtl::OleVariant::Null();
}

// A packet travels as a byte array; anything else cannot be one.
const rtl::Bytes& PacketBytes(const rtl::OleVariant& v) {
  // The array test comes first because the element type is read through the array pointer. The
  // reference returned is into that array, which must stay alive while it is used.
  if (!v.is_array() || v.array->element_type != rtl::varByte) {
    throw rtl::Exception("EVariantInvalidArgError", "Invalid argument");
  }
  return v.array->bytes;
}

}  // namespace

// Matches a client's name without regard to case, or raises a DatabaseError that echoes it. Each
// method below that takes a provider name calls this first, so a wrong name fails before the other
// arguments are looked at.
dataset::DataSetProvider& TServerMethods1::Provider(const rtl::Text& name) {
  const std::string& ours = data_set_provider1_->name();
  // Our name is ASCII, one unit a character: a text of another length is not converted at all.
  const bool same = name.size() == ours.size() && [&] {
    const std::string utf8 = rtl::TextToUtf8(name);
    return rtl::EqualsNoCase(utf8, ours);
  }();
  if (!same) throw dataset::DatabaseError("Provider not exported: " + rtl::Echo(name));
  return *data_set_provider1_;
}

rtl::OleVariant TServerMethods1::AS_ApplyUpdates(const rtl::Text& ProviderName,
                                                 const rtl::OleVariant& Delta, int32_t MaxErrors,
                                                 int32_t& ErrorCount, rtl::OleVariant&) {
  dataset::DataSetProvider& provider = Provider(ProviderName);
  int errors = 0;
  auto result = provider.ApplyUpdates(PacketBytes(Delta), MaxErrors, errors);
  // Written only after the provider returns, so an exception leaves the caller's value as it was.
  ErrorCount = errors;
  return PacketOrNull(result);
}

rtl::OleVariant TServerMethods1::AS_GetRecords(const rtl::Text& ProviderName, int32_t Count,
                                               int32_t& RecsOut, int32_t Options, const rtl::Text&,
                                               rtl::OleVariant& Params, rtl::OleVariant&) {
  // The command text is accepted and ignored: the copy is what the client gets.
  dataset::DataSetProvider& provider = Provider(ProviderName);
  int recs = 0;
  std::string packet = provider.GetRecords(Count, Options, recs);
  RecsOut = recs;
  // Params goes back as Null, so nothing the client sent in it returns.
  Params = rtl::OleVariant::Null();
  return rtl::OleVariant::ByteArray(std::move(packet));
}

rtl::OleVariant TServerMethods1::AS_DataRequest(const rtl::Text& ProviderName,
                                                const rtl::OleVariant&) {
  // Called only for its check: an unknown name raises, a known one gets Null.
  Provider(ProviderName);
  return rtl::OleVariant::Null();
}

// Answers with a one-element variant array, since Provider accepts just this one name.
rtl::OleVariant TServerMethods1::AS_GetProviderNames() {
  return rtl::OleVariant::Array(
      rtl::varVariant, {rtl::OleVariant::String(rtl::Utf8ToText(data_set_provider1_->name()))});
}

rtl::OleVariant TServerMethods1::AS_GetParams(const rtl::Text& ProviderName, rtl::OleVariant&) {
  Provider(ProviderName);
  return rtl::OleVariant::Null();
}

rtl::OleVariant TServerMethods1::AS_RowRequest(const rtl::Text& ProviderName,
                                               const rtl::OleVariant& Row, int32_t RequestType,
                                               rtl::OleVariant&) {
  dataset::DataSetProvider& provider = Provider(ProviderName);
  // A row that is not an array gives Null without reaching the provider; an array of elements
  // other than bytes raises in PacketBytes.
  if (!Row.is_array()) return rtl::OleVariant::Null();
  return PacketOrNull(provider.RowRequest(PacketBytes(Row), RequestType));
}

void TServerMethods1::AS_Execute(const rtl::Text& ProviderName, const rtl::Text&,
                                 rtl::OleVariant& Params, rtl::OleVariant&) {
  dataset::DataSetProvider& provider = Provider(ProviderName);
  // Cleared before the call, so it is Null even when Execute throws. The command text is ignored
  // here too.
  Params = rtl::OleVariant::Null();
  provider.Execute();
}

}  // namespace picture_store
