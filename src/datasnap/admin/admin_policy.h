#pragma once

// What the built-in classes answer that no recording has settled: which operations they offer
// where, the types they declare, life cycles, and the column descriptors of their tables.
// When a capture shows otherwise, this is the file to edit.

#include <string_view>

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

/// Over REST every built-in operation is offered; over the DBX protocol only
/// DSAdmin.GetPlatformName is, the others are "not found" there as on a real server's TCP channel.
inline constexpr RowFlags kRestOnly{.offered_over_tcp = false};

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
