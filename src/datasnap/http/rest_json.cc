#include "datasnap/http/rest_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "datasnap/http/rest_policy.h"

namespace datasnap::http {
namespace {

namespace json = boost::json;

JsonNode IntegerNode(int64_t value) {
  JsonNode n;
  n.kind = JsonNode::Kind::kNumber;
  n.integral = true;
  n.text = std::to_string(value);
  return n;
}

/// Builds a JsonNode tree from the parser's events.
class TreeBuilder {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  JsonNode root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    JsonNode n;
    n.kind = JsonNode::Kind::kObject;
    stack_.push_back(Add(std::move(n)));
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    JsonNode n;
    n.kind = JsonNode::Kind::kArray;
    stack_.push_back(Add(std::move(n)));
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    Add(std::move(n));
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t value, json::string_view s, json::error_code&) {
    JsonNode* top = stack_.empty() ? nullptr : stack_.back();
    if (top && top->kind == JsonNode::Kind::kArray && top->only_small_ints &&
        value >= rest_policy::kByteMin && value <= rest_policy::kByteMax) {
      top->small_ints.push_back(static_cast<int16_t>(value));
      part_.clear();
      return true;
    }
    return Number(s, true);
  }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return Number(s, true); }
  bool on_double(double, json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    // Integers beyond 64 bits arrive here too.
    bool integral = part_.find_first_of(".eE") == std::string::npos;
    return Number({}, integral);
  }

  bool on_bool(bool b, json::error_code&) {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = b;
    Add(std::move(n));
    return true;
  }
  bool on_null(json::error_code&) {
    Add(JsonNode{});
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Number(json::string_view last, bool integral) {
    JsonNode n;
    n.kind = JsonNode::Kind::kNumber;
    n.integral = integral;
    n.text = std::move(part_);
    n.text.append(last.data(), last.size());
    part_.clear();
    Add(std::move(n));
    return true;
  }

  /// Places `n` in the open container (or as the root) and returns where it now lives.
  JsonNode* Add(JsonNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::kObject) {
      top->members.emplace_back(std::move(key_), std::move(n));
      key_.clear();
      return &top->members.back().second;
    }
    if (top->only_small_ints) {
      top->items = top->Elements();
      top->small_ints.clear();
      top->small_ints.shrink_to_fit();
      top->only_small_ints = false;
    }
    top->items.push_back(std::move(n));
    return &top->items.back();
  }

  /// Open containers, innermost last. Only the innermost one gains elements, so the pointers to
  /// the outer ones stay valid.
  std::vector<JsonNode*> stack_;
  std::string key_;
  /// The parts of a string or number seen so far.
  std::string part_;
};

}  // namespace

std::vector<JsonNode> JsonNode::Elements() const {
  if (!only_small_ints) return items;
  std::vector<JsonNode> out;
  out.reserve(small_ints.size());
  for (int16_t v : small_ints) out.push_back(IntegerNode(v));
  return out;
}

const JsonNode* JsonNode::Member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> JsonNode::ByteArray() const {
  if (kind != Kind::kArray || !only_small_ints) return std::nullopt;
  std::string bytes(small_ints.size(), '\0');
  for (size_t i = 0; i < small_ints.size(); ++i) {
    bytes[i] = static_cast<char>(small_ints[i] & 0xFF);
  }
  return bytes;
}

std::optional<JsonNode> ParseJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = 64;
  json::basic_parser<TreeBuilder> parser(options);
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return std::move(parser.handler().root);
}

}  // namespace datasnap::http
