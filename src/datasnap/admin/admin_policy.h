#pragma once

// What the built-in classes answer that no recording has settled: which operations they offer,
// the type names and units they give, life cycles, and the column descriptors of their tables.
// When a capture shows otherwise, this is the file to edit.

#include <string_view>

#include "datasnap/method_table.h"

namespace datasnap::admin::policy {

inline constexpr std::string_view kAdminClass = "DSAdmin";
inline constexpr std::string_view kMetadataClass = "DSMetadata";

/// Life cycles as GetServerClasses and DescribeClass report them: the built-in classes have no
/// instances ("Server"); a class with instances has one per connection ("Session").
inline constexpr std::string_view kServerLifeCycle = "Server";
inline constexpr std::string_view kSessionLifeCycle = "Session";
inline std::string_view LifeCycleOf(const ServerClass& cls) {
  return cls.create ? kSessionLifeCycle : kServerLifeCycle;
}

/// The declared type of a parameter, as the platform names it, and the unit declaring it.
struct TypeName {
  std::string_view name;
  std::string_view unit;
};

/// Provider operations are the methods named so; their strings are declared WideString.
inline constexpr std::string_view kProviderPrefix = "AS_";

inline TypeName TypeNameOf(const Method& method, const Param& param) {
  switch (param.type) {
    case DbxType::kWideString:
      if (std::string_view(method.method_name).starts_with(kProviderPrefix)) {
        return {"WideString", "System"};
      }
      return {"string", "System"};
    case DbxType::kInt32:
      return {"Integer", "System"};
    case DbxType::kInt64:
      return {"Int64", "System"};
    case DbxType::kBoolean:
      return {"Boolean", "System"};
    case DbxType::kDouble:
      return {"Double", "System"};
    case DbxType::kVariant:
      return {"OleVariant", "System"};
    case DbxType::kBinaryBlob:
      return {"TMemoryStream", "System.Classes"};
    case DbxType::kTable:
      return {"TDBXReader", "Data.DBXCommon"};
    case DbxType::kJsonValue:
      // Our JSON answers are arrays from the List operations and objects from the others.
      if (std::string_view(method.method_name).starts_with("List")) {
        return {"TJSONArray", "System.JSON"};
      }
      return {"TJSONObject", "System.JSON"};
    default:
      return {"", ""};
  }
}

/// Column descriptors of table answers: [name, type, ordinal, subtype, scale, size, precision,
/// child position, nullable, hidden, parameter direction, value parameter, literal].
inline constexpr int kStringColumnSize = 256;
inline constexpr int kStringColumnPrecision = 255;
inline constexpr int kInt32ColumnSize = 4;
inline constexpr int kBooleanColumnSize = 2;

/// The PackageName column of GetServerClasses, and every RoleName: there are none.
inline constexpr std::string_view kPackageName = "";
inline constexpr std::string_view kRoleName = "";

}  // namespace datasnap::admin::policy
