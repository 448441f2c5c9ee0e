#include "datasnap/http/rest_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "datasnap/http/http_policy.h"
#include "rtl/parse_budget.h"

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

/// Builds a JsonNode tree from the parser's events; fails the parse once the tree would take more
/// than the body's budget.
class TreeBuilder {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit TreeBuilder(size_t body_bytes)
      : budget_(body_bytes, kNodeBudgetFactor, kNodeBudgetConstant) {}

  JsonNode root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    JsonNode n;
    n.kind = JsonNode::Kind::kObject;
    JsonNode* at = Add(std::move(n), ec);
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    JsonNode n;
    n.kind = JsonNode::Kind::kArray;
    JsonNode* at = Add(std::move(n), ec);
    if (!at) return false;
    stack_.push_back(at);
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
  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return Add(std::move(n), ec) != nullptr;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t value, json::string_view s, json::error_code& ec) {
    JsonNode* top = stack_.empty() ? nullptr : stack_.back();
    if (top && top->kind == JsonNode::Kind::kArray && top->only_small_ints &&
        value >= http_policy::kByteMin && value <= http_policy::kByteMax) {
      if (!Room(top->small_ints, ec)) return false;
      top->small_ints.push_back(static_cast<int16_t>(value));
      part_.clear();
      return true;
    }
    return Number(s, true, ec);
  }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) {
    return Number(s, true, ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    part_.append(s.data(), s.size());
    // Integers beyond 64 bits arrive here too.
    bool integral = part_.find_first_of(".eE") == std::string::npos;
    return Number({}, integral, ec);
  }

  /// Room in the array just opened, while it is empty, for `count` small integers; its packed
  /// elements, which PlainScan then fills itself. Null when the budget has no room for them.
  std::vector<int16_t>* SmallInts(size_t count) {
    JsonNode* top = stack_.back();
    std::vector<int16_t>& v = top->small_ints;
    if (!budget_.Take(count, sizeof(int16_t))) return nullptr;
    v.reserve(count);
    return &v;
  }
  /// Gives back most of what SmallInts took beyond what PlainScan used, so that a short array
  /// in a long body holds no more than element by element reading would have made it hold.
  void FitSmallInts() {
    std::vector<int16_t>& v = stack_.back()->small_ints;
    const size_t taken = v.capacity();
    if (taken / 2 <= v.size()) return;
    v.shrink_to_fit();
    budget_.Give((taken - v.capacity()) * sizeof(int16_t));
  }

  bool on_bool(bool b, json::error_code& ec) {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = b;
    return Add(std::move(n), ec) != nullptr;
  }
  bool on_null(json::error_code& ec) { return Add(JsonNode{}, ec) != nullptr; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Number(json::string_view last, bool integral, json::error_code& ec) {
    JsonNode n;
    n.kind = JsonNode::Kind::kNumber;
    n.integral = integral;
    n.text = std::move(part_);
    n.text.append(last.data(), last.size());
    part_.clear();
    return Add(std::move(n), ec) != nullptr;
  }

  /// Places `n` in the open container (or as the root) and returns where it now lives; null,
  /// with `ec` set, when the budget has no room for it.
  JsonNode* Add(JsonNode n, json::error_code& ec) {
    if (!budget_.Take(HeapBytes(n.text) + HeapBytes(key_))) {
      ec = json::error::exception;
      return nullptr;
    }
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::kObject) {
      if (!Room(top->members, ec)) return nullptr;
      top->members.emplace_back(std::move(key_), std::move(n));
      key_.clear();
      return &top->members.back().second;
    }
    if (top->only_small_ints) {
      // Packed small integers become nodes of their own when another kind joins them.
      if (!budget_.Take(top->small_ints.size(), sizeof(JsonNode))) {
        ec = json::error::exception;
        return nullptr;
      }
      top->items = top->Elements();
      budget_.Give(top->small_ints.capacity() * sizeof(int16_t));
      top->small_ints.clear();
      top->small_ints.shrink_to_fit();
      top->only_small_ints = false;
    }
    if (!Room(top->items, ec)) return nullptr;
    top->items.push_back(std::move(n));
    return &top->items.back();
  }

  /// What a string holds beyond itself: nothing while its text fits in the object.
  static size_t HeapBytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
  }

  /// Makes room for one more element in `v`, growing it as std::vector does, within the budget.
  template <typename T>
  bool Room(std::vector<T>& v, json::error_code& ec) {
    if (v.size() < v.capacity()) return true;
    const size_t old = v.capacity();
    const size_t next = old == 0 ? 1 : 2 * old;
    if (!budget_.Take(next, sizeof(T))) {
      ec = json::error::exception;
      return false;
    }
    v.reserve(next);
    budget_.Give(old * sizeof(T));
    return true;
  }

  /// Open containers, innermost last. Only the innermost one gains elements, so the pointers to
  /// the outer ones stay valid.
  std::vector<JsonNode*> stack_;
  std::string key_;
  /// The parts of a string or number seen so far.
  std::string part_;
  rtl::ParseBudget budget_;
};

/// Reads the plain part of JSON in one pass and sends the events Boost.JSON's parser would send
/// for it to the same builder: objects, arrays, strings of printable ASCII without escapes, and
/// integers of up to 18 digits (what byte arrays are made of). Anything else (escapes, other
/// characters, fractions, literals, deep nesting, and every error) stops it, and the text goes to
/// Boost.JSON's parser from its start; so the tree is the one that parser builds, only sooner.
class PlainScan {
 public:
  PlainScan(std::string_view text, TreeBuilder& to)
      : p_(text.data()), end_(p_ + text.size()), to_(to) {}

  enum class Outcome { kDone, kRefused, kNotPlain };

  Outcome Run() {
    json::error_code ec;
    to_.on_document_begin(ec);
    Space();
    if (const Outcome o = Value(0); o != Outcome::kDone) return o;
    Space();
    if (p_ != end_) return Outcome::kNotPlain;
    to_.on_document_end(ec);
    return Outcome::kDone;
  }

 private:
  static constexpr int kDeepest = 32;

  void Space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  /// The string that starts at p_ (its quote), without the quotes; false when not plain.
  bool String(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  Outcome Value(int depth) {
    if (p_ == end_) return Outcome::kNotPlain;
    json::error_code ec;
    const char c = *p_;
    if (c == '"') {
      std::string_view s;
      if (!String(s)) return Outcome::kNotPlain;
      return to_.on_string(s, s.size(), ec) ? Outcome::kDone : Outcome::kRefused;
    }
    if (c >= '0' && c <= '9') return Integer();
    if (c == '[') {
      if (depth >= kDeepest) return Outcome::kNotPlain;
      ++p_;
      if (!to_.on_array_begin(ec)) return Outcome::kRefused;
      Space();
      size_t n = 0;
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return to_.on_array_end(n, ec) ? Outcome::kDone : Outcome::kRefused;
      }
      // A byte array's elements are read in one loop; whatever follows them goes on below.
      bool value_next = true;
      if (p_ != end_ && Digit(*p_)) {
        ByteRun(n);
        value_next = n == 0;
      }
      for (;;) {
        if (value_next) {
          if (const Outcome o = Value(depth + 1); o != Outcome::kDone) return o;
          ++n;
        }
        value_next = true;
        Space();
        if (p_ == end_) return Outcome::kNotPlain;
        if (*p_ == ']') {
          ++p_;
          return to_.on_array_end(n, ec) ? Outcome::kDone : Outcome::kRefused;
        }
        if (*p_ != ',') return Outcome::kNotPlain;
        ++p_;
        Space();
      }
    }
    if (c == '{') {
      if (depth >= kDeepest) return Outcome::kNotPlain;
      ++p_;
      if (!to_.on_object_begin(ec)) return Outcome::kRefused;
      Space();
      size_t n = 0;
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return to_.on_object_end(n, ec) ? Outcome::kDone : Outcome::kRefused;
      }
      for (;;) {
        std::string_view key;
        if (p_ == end_ || *p_ != '"' || !String(key)) return Outcome::kNotPlain;
        if (!to_.on_key(key, key.size(), ec)) return Outcome::kRefused;
        Space();
        if (p_ == end_ || *p_ != ':') return Outcome::kNotPlain;
        ++p_;
        Space();
        if (const Outcome o = Value(depth + 1); o != Outcome::kDone) return o;
        ++n;
        Space();
        if (p_ == end_) return Outcome::kNotPlain;
        if (*p_ == '}') {
          ++p_;
          return to_.on_object_end(n, ec) ? Outcome::kDone : Outcome::kRefused;
        }
        if (*p_ != ',') return Outcome::kNotPlain;
        ++p_;
        Space();
      }
    }
    return Outcome::kNotPlain;
  }

  static bool Digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

  /// The integer in 0..255 at `at`, written as Integer() reads one, and where it ends; false
  /// when there is none there (another number, or not a number).
  bool SmallInt(const char*& at, int& value) const {
    const char* q = at;
    const size_t left = static_cast<size_t>(end_ - q);
    if (left == 0 || !Digit(*q)) return false;
    int v = *q++ - '0';
    if (left >= 4) {
      // Room for three digits and what follows them: no end to watch for.
      if (Digit(*q)) {
        if (v == 0) return false;
        v = v * 10 + (*q++ - '0');
        if (Digit(*q)) v = v * 10 + (*q++ - '0');
      }
    } else if (v != 0) {
      for (int i = 0; i < 2 && q != end_ && Digit(*q); ++i) v = v * 10 + (*q++ - '0');
    }
    if (v > 255) return false;
    if (q != end_ && (Digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
    at = q;
    value = v;
    return true;
  }

  /// Reads the integers in 0..255 that open the array just begun, up to the first element that
  /// is anything else (or the array's end), into its packed elements, as on_int64 would one by
  /// one, after taking room for as many as the rest of the text could hold. Leaves p_ after the
  /// last one read and `n` their count; with no room for that many, reads none (the elements
  /// then come one by one).
  void ByteRun(size_t& n) {
    n = 0;
    const size_t most = (static_cast<size_t>(end_ - p_) + 1) / 2;
    std::vector<int16_t>* to = to_.SmallInts(most);
    if (!to) return;
    to->resize(most);
    int16_t* out = to->data();
    const auto space = [this](const char* q) {
      while (q != end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
      return q;
    };
    int value = 0;
    for (const char* q = p_; SmallInt(q, value);) {
      out[n++] = static_cast<int16_t>(value);
      p_ = q;
      if (q != end_ && *q == ',') {
        ++q;
        continue;
      }
      q = space(q);
      if (q == end_ || *q != ',') break;
      q = space(q + 1);
    }
    to->resize(n);
    to_.FitSmallInts();
  }

  /// A non-negative integer without leading zeros that fits in 18 digits.
  Outcome Integer() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t digits = static_cast<size_t>(p_ - start);
    if (digits > 18 || (digits > 1 && *start == '0')) return Outcome::kNotPlain;
    // Summed only once the digits are known to be few enough to fit.
    int64_t value = 0;
    for (const char* d = start; d != p_; ++d) value = value * 10 + (*d - '0');
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return Outcome::kNotPlain;
    json::error_code ec;
    return to_.on_int64(value, json::string_view(start, digits), ec) ? Outcome::kDone
                                                                     : Outcome::kRefused;
  }

  const char* p_;
  const char* const end_;
  TreeBuilder& to_;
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
  char* out = bytes.data();
  const int16_t* in = small_ints.data();
  for (size_t i = 0, n = small_ints.size(); i < n; ++i) out[i] = static_cast<char>(in[i] & 0xFF);
  return bytes;
}

std::optional<JsonNode> ParseJson(std::string_view text) {
  {
    TreeBuilder plain(text.size());
    switch (PlainScan(text, plain).Run()) {
      case PlainScan::Outcome::kDone:
        return std::move(plain.root);
      case PlainScan::Outcome::kRefused:
        return std::nullopt;  // beyond the tree's budget, as the parser would find too
      case PlainScan::Outcome::kNotPlain:
        break;
    }
  }
  json::parse_options options;
  options.max_depth = 64;
  json::basic_parser<TreeBuilder> parser(options, text.size());
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return std::move(parser.handler().root);
}

}  // namespace datasnap::http
