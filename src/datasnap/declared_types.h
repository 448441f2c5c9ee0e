#pragma once

// The types remote methods declare their parameters with, each with the DBX type its values travel
// as and the type name and unit the listings of the built-in classes give.

#include "datasnap/value.h"

namespace datasnap {

struct DeclaredType {
  DbxType type;
  TypeName name;
};

namespace declared {
inline constexpr DeclaredType kString{DbxType::kWideString, {"string", "System"}};
inline constexpr DeclaredType kWideString{DbxType::kWideString, {"WideString", "System"}};
inline constexpr DeclaredType kInteger{DbxType::kInt32, {"Integer", "System"}};
inline constexpr DeclaredType kInt64{DbxType::kInt64, {"Int64", "System"}};
inline constexpr DeclaredType kBoolean{DbxType::kBoolean, {"Boolean", "System"}};
inline constexpr DeclaredType kDouble{DbxType::kDouble, {"Double", "System"}};
inline constexpr DeclaredType kOleVariant{DbxType::kVariant, {"OleVariant", "System"}};
inline constexpr DeclaredType kMemoryStream{DbxType::kBinaryBlob,
                                            {"TMemoryStream", "System.Classes"}};
inline constexpr DeclaredType kDbxReader{DbxType::kTable, {"TDBXReader", "Data.DBXCommon"}};
inline constexpr DeclaredType kJsonArray{DbxType::kJsonValue, {"TJSONArray", "System.JSON"}};
inline constexpr DeclaredType kJsonObject{DbxType::kJsonValue, {"TJSONObject", "System.JSON"}};
}  // namespace declared

}  // namespace datasnap
