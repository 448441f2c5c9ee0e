#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace datasnap::http {

/// What the vectors holding a body's nodes and the nodes' texts may take, the old block and the
/// new together while a vector grows: 12 times the body and 12 MiB. That is 65,536 nodes in one
/// array for any body, or one for every 16 bytes of a larger one; byte arrays stay packed at 2
/// bytes an element.
inline constexpr size_t kNodeBudgetFactor = 12;
inline constexpr size_t kNodeBudgetConstant = size_t{12} << 20;

/// A JSON value of a REST request body, as it was written: numbers keep their text, so that an
/// error can quote it and an Int64 is never read through a double.
struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  /// A string's UTF-8 text, or a number's text exactly as written.
  std::string text;
  /// A number without fraction or exponent.
  bool integral = false;
  /// An array whose elements so far are all integers in the byte range keeps them only here, two
  /// bytes each, so a large stream upload stays small; the first other element moves them to
  /// `items`.
  bool only_small_ints = true;
  std::vector<int16_t> small_ints;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  JsonNode();

  /// The array's elements as nodes (small integers made into number nodes).
  std::vector<JsonNode> Elements() const;
  /// The member `name` of an object; null when absent.
  const JsonNode* Member(std::string_view name) const;
  /// An array whose every element is an integer in the byte range: their low 8 bits.
  std::optional<std::string> ByteArray() const;
};

// Out of the class, where JsonNode is complete: clang otherwise instantiates the members'
// pair type too early.
inline JsonNode::JsonNode() = default;

/// Parses a whole body as standard JSON in UTF-8; nullopt when it is not valid JSON, or when its
/// tree would take more than 12 times the body and 12 MiB (a body dense with tiny values, such as
/// a long array of empty arrays; byte arrays stay packed and fit).
std::optional<JsonNode> ParseJson(std::string_view text);

}  // namespace datasnap::http
