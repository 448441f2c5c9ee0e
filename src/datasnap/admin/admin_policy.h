#pragma once

// What the built-in classes answer that no recording has settled: which operations they offer
// where, the types they declare, life cycles, and the column descriptors of their tables.
// When a capture shows otherwise, this is the file to edit.

#include <string_view>

#include "datasnap/dbx_errors.h"
#include "datasnap/declared_types.h"
#include "datasnap/method_binder.h"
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

/// Over REST every built-in operation is offered. Over the DBX protocol those answering with a
/// table or a JSON value are "not found" as on a real server's TCP channel; those answering a
/// string or a Boolean, and those that only say they are not supported, are offered there too.
inline constexpr RowFlags kRestOnly{.offered_over_tcp = false};
inline constexpr RowFlags kEveryTransport{.offered_over_tcp = true};

/// What DSAdmin.GetDSServerName answers: the name of the server component, DSServer1.
inline constexpr std::string_view kServerName = "DSServer1";
/// What DSAdmin.ClearResources answers: there is nothing to clear (no results are cached), so it
/// has done what it was asked.
inline constexpr bool kClearResourcesResult = true;

/// How FindClasses and FindMethods match a name against a pattern: letter case ignored; an empty
/// pattern, and a '%' or '*' in one, stand for any run of characters; anything else for itself.
inline bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Iterative matching with one backtrack point for the last wildcard seen.
  size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) ++p;
  return p == pattern.size();
}

/// The error of an operation a DSAdmin proxy offers that this server does not support, and why
/// not: the code the framework gives a request it does not serve.
inline constexpr int kNotSupportedCode = dbx_code::kInvalidOperation;
inline constexpr std::string_view kNotSupportedMiddle = " is not supported by this server: ";
inline constexpr std::string_view kFixedMethodTable =
    "its server classes and methods are fixed when it starts";
inline constexpr std::string_view kNoConnectionProperties =
    "it hands out no database connection properties; clients reach the data through the server "
    "methods";
inline constexpr std::string_view kNoCallbackChannels = "it has no callback channels";

/// Declared types of the unsupported operations' parameters.
inline constexpr DeclaredType kJsonValue{DbxType::kJsonValue, {"TJSONValue", "System.JSON"}};
inline constexpr DeclaredType kObject{DbxType::kObject, {"TObject", "System"}};

/// The declared types of the operations: the platform name, table answers, the List answers
/// (arrays), the Describe answers (objects), and the name a List or Describe operation takes.
inline constexpr const DeclaredType& kPlatformNameResult = declared::kString;
inline constexpr const DeclaredType& kTableResult = declared::kDbxReader;
inline constexpr const DeclaredType& kListResult = declared::kJsonArray;
inline constexpr const DeclaredType& kDescribeResult = declared::kJsonObject;
inline constexpr const DeclaredType& kNameArgument = declared::kString;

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
