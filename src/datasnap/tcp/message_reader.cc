#include "datasnap/tcp/message_reader.h"

#include <algorithm>
#include <boost/json/parser.hpp>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "datasnap/tcp/protocol.h"
#include "rtl/large_buffer.h"
#include "rtl/parse_budget.h"

namespace datasnap::tcp {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The most a block reserves before its bytes arrive; a larger block grows as they come.
constexpr uint64_t kBlockReserveBytes = 64 * 1024;

/// Thrown when a message's JSON asks for more than its budget holds.
struct OverBudget : std::bad_alloc {
  const char* what() const noexcept override { return "the message's JSON takes too much memory"; }
};

/// The budget of the JSON parse running on this thread; null between parses.
thread_local rtl::ParseBudget* parse_budget = nullptr;

/// Where every message's JSON value lives: the default memory, drawn from the budget of the parse
/// running on the thread, if any. It holds no state, so one serves every thread, and it is never
/// destroyed, so it outlives every value.
class BudgetResource final : public boost::json::memory_resource {
 private:
  void* do_allocate(size_t n, size_t align) override {
    if (parse_budget && !parse_budget->Take(n)) throw OverBudget();
    return upstream_->allocate(n, align);
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    upstream_->deallocate(p, n, align);
    if (parse_budget) parse_budget->Give(n);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  /// The default resource, which boost::json would have used.
  boost::json::memory_resource* upstream_ = boost::json::storage_ptr().get();
};

boost::json::storage_ptr JsonStorage() {
  static BudgetResource* const resource = new BudgetResource;
  return boost::json::storage_ptr(resource);
}

/// Parses `text` within `budget`, the parser's stack and the value together; null on invalid
/// JSON or when the budget runs out.
std::optional<boost::json::value> ParseWithin(std::string_view text, rtl::ParseBudget& budget) {
  parse_budget = &budget;
  struct Done {
    ~Done() { parse_budget = nullptr; }
  } done;
  try {
    boost::json::parser parser(JsonStorage());
    parser.reset(JsonStorage());
    boost::system::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    return parser.release();
  } catch (const OverBudget&) {
    return std::nullopt;
  }
}

}  // namespace

Block* Message::BlockOf(const boost::json::value& data) {
  const auto* a = data.if_array();
  if (!a || a->size() != 2) return nullptr;
  const auto* index = (*a)[1].if_uint64();
  uint64_t i;
  if (index) {
    i = *index;
  } else if (const auto* signed_index = (*a)[1].if_int64(); signed_index && *signed_index >= 0) {
    i = static_cast<uint64_t>(*signed_index);
  } else {
    return nullptr;
  }
  return i < blocks.size() ? &blocks[i] : nullptr;
}

MessageReader::MessageReader(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

MessageReader::Result MessageReader::Fail() {
  state_ = State::kBad;
  text_.clear();
  blocks_.clear();
  return Result::kBad;
}

bool MessageReader::Finish(Message& message) {
  rtl::ParseBudget budget(text_.size(), kJsonBudgetFactor, kJsonBudgetConstant);
  std::optional<boost::json::value> json = ParseWithin(text_, budget);
  if (!json) return false;
  // A value keeps the storage it was made with and assignment between storages copies, so the
  // message's value is made anew from the parsed one, which it takes over.
  std::destroy_at(&message.json);
  std::construct_at(&message.json, std::move(*json));
  message.blocks = std::move(blocks_);
  blocks_.clear();
  text_.clear();
  message_bytes_ = 0;
  return true;
}

MessageReader::Result MessageReader::Parse(const char*& begin, const char* end, Message& message) {
  while (begin != end) {
    Result r;
    if (state_ == State::kBad) {
      return Result::kBad;
    } else if (state_ == State::kBetween) {
      r = StartMessage(*begin++);
    } else if (state_ == State::kBytes) {
      r = TakeBytes(begin, end);
    } else {
      if (++message_bytes_ > max_message_bytes_) return Fail();
      r = Consume(*begin++, message);
    }
    if (r != Result::kIndeterminate) return r;
  }
  return state_ == State::kBad ? Result::kBad : Result::kIndeterminate;
}

MessageReader::Result MessageReader::Consume(char c, Message& message) {
  switch (state_) {
    case State::kJson:
      return InJson(c, message);
    case State::kString:
      return InString(c);
    case State::kStringEscape:
      text_ += c;
      state_ = State::kString;
      return Result::kIndeterminate;
    case State::kAfterDataKey:
    case State::kAfterColon:
      return AfterDataKey(c, message);
    case State::kLength:
      return InLength(c);
    case State::kBlockEnd:
      return AtBlockEnd(c);
    case State::kBetween:
    case State::kBytes:
    case State::kBad:
      break;
  }
  return Fail();  // Parse handles these states itself
}

MessageReader::Result MessageReader::StartMessage(char c) {
  if (IsSpace(c)) return Result::kIndeterminate;
  if (c != '{') return Fail();
  state_ = State::kJson;
  depth_ = 1;
  message_bytes_ = 1;
  text_ += c;
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::InJson(char c, Message& message) {
  if (c == '"') {
    string_start_ = text_.size();
    state_ = State::kString;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if ((c == '}' || c == ']') && --depth_ == 0) {
    text_ += c;
    state_ = State::kBetween;
    if (c != '}' || !Finish(message)) return Fail();
    return Result::kGood;
  }
  text_ += c;
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::InString(char c) {
  text_ += c;
  if (c == '\\') {
    state_ = State::kStringEscape;
  } else if (c == '"') {
    std::string_view s(text_.data() + string_start_, text_.size() - string_start_);
    state_ = s == protocol::kBlockKeyToken ? State::kAfterDataKey : State::kJson;
  }
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::AfterDataKey(char c, Message& message) {
  if (IsSpace(c)) {
    text_ += c;
  } else if (c == ':' && state_ == State::kAfterDataKey) {
    text_ += c;
    state_ = State::kAfterColon;
  } else if (c == '[' && state_ == State::kAfterColon) {
    state_ = State::kLength;
    length_ = 0;
    negative_ = false;
    have_digit_ = false;
  } else {
    // "data" as a value or a key of something other than a block: ordinary JSON.
    state_ = State::kJson;
    return InJson(c, message);
  }
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::InLength(char c) {
  if (c == '-' && !negative_ && !have_digit_) {
    negative_ = true;
  } else if (c >= '0' && c <= '9') {
    have_digit_ = true;
    length_ = length_ * 10 + static_cast<uint64_t>(c - '0');
    if (length_ > max_message_bytes_) return Fail();
  } else if (c == ',' && have_digit_) {
    return StartBlock();
  } else {
    return Fail();
  }
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::StartBlock() {
  if (message_bytes_ + length_ > max_message_bytes_) return Fail();
  if ((blocks_.size() + 1) * sizeof(Block) >
      message_bytes_ / kBlockRecordsDivisor + kBlockRecordsConstant) {
    return Fail();
  }
  blocks_.emplace_back();
  blocks_.back().last = negative_;
  // The length is only a claim until the bytes come; trusting it would let a client make every
  // connection hold the message limit by sending a few bytes.
  blocks_.back().bytes.reserve(std::min<uint64_t>(length_, kBlockReserveBytes));
  message_bytes_ += length_;
  remaining_ = length_;
  state_ = remaining_ == 0 ? State::kBlockEnd : State::kBytes;
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::TakeBytes(const char*& begin, const char* end) {
  // Raw bytes go straight into the block, however many are at hand.
  size_t n = std::min(remaining_, static_cast<size_t>(end - begin));
  // Once large, the block is a mapping of its own, as long as the block's length (within the
  // message's limit): freed, it goes back to the system at once, only the pages its bytes fill
  // are resident (and charged), and it is never copied into a larger one as it fills.
  rtl::ReserveLarge(blocks_.back().bytes, blocks_.back().bytes.size() + n,
                    blocks_.back().bytes.size() + remaining_);
  blocks_.back().bytes.append(begin, n);
  begin += n;
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::kBlockEnd;
  return Result::kIndeterminate;
}

MessageReader::Result MessageReader::AtBlockEnd(char c) {
  if (c != ']') return Fail();
  // The block's placeholder in the JSON text: [N,<its index>].
  text_ += '[';
  if (negative_) text_ += '-';
  text_ += std::to_string(length_);
  text_ += ',';
  text_ += std::to_string(blocks_.size() - 1);
  text_ += ']';
  state_ = State::kJson;
  return Result::kIndeterminate;
}

}  // namespace datasnap::tcp
