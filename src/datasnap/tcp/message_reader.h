#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/ansi_code_page.h"
#include "rtl/large_buffer.h"

namespace datasnap::tcp {

/// The blocks' own records may take half (1 / kBlockRecordsDivisor) the bytes the message has
/// brought and 64 KiB: a Block takes 40 bytes and the smallest block on the wire 11, so a message
/// made of little else than empty blocks is refused once it has some thousands.
inline constexpr size_t kBlockRecordsDivisor = 2;
inline constexpr size_t kBlockRecordsConstant = 64 * 1024;

/// What parsing a message's JSON may take, the parser's own stack and the value together: 4
/// times the text and 64 KiB. A value takes 16 bytes, as much as "0," in an array, so JSON
/// dense with tiny values is refused once it is long; what a client sends in bulk travels in
/// blocks, which are not JSON.
inline constexpr size_t kJsonBudgetFactor = 4;
inline constexpr size_t kJsonBudgetConstant = 64 * 1024;

/// A raw binary block of a message: the bytes of "data":[N,<bytes>] and the sign of N.
struct Block {
  rtl::Bytes bytes;
  /// N was negative: the last piece of a value sent in pieces.
  bool last = false;
};

/// One message off the wire. Its binary blocks are kept apart: in `json` every
/// "data":[N,<bytes>] reads "data":[N,i], with blocks[i] holding the bytes.
struct Message {
  boost::json::value json;
  std::vector<Block> blocks;

  /// The block a "data" value [N,i] stands for; null when `data` is not of that form.
  Block* BlockOf(const boost::json::value& data);
};

/// Cuts a byte stream into DBX JSON messages: objects back to back, binary blocks inside them
/// taken by their length and never parsed. Bytes go in as they arrive, in any fragments.
class MessageReader {
 public:
  enum class Result {
    kGood,           ///< a message is complete
    kIndeterminate,  ///< the input is used up; more is needed
    kBad,            ///< the stream cannot be trusted any more
  };

  explicit MessageReader(size_t max_message_bytes);
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  /// Reads from [begin, end) until a message is complete (kGood: `message` is filled and
  /// `begin` points just past it), the input runs out (kIndeterminate: all of it is taken), or
  /// the input is malformed or would take more memory than a fixed multiple of its size to hold
  /// (kBad). After kBad the reader stays bad.
  Result Parse(const char*& begin, const char* end, Message& message);

  /// True while part of a message has been read.
  bool mid_message() const { return state_ != State::kBetween; }
  /// The memory the message read so far keeps resident (none between messages).
  size_t held_bytes() const {
    if (state_ == State::kBetween || state_ == State::kBad) return 0;
    size_t total = text_.capacity();
    for (const Block& b : blocks_) total += rtl::ResidentBytes(b.bytes);
    return total;
  }

 private:
  enum class State {
    kBetween,       ///< before a message: whitespace or "{"
    kJson,          ///< inside a message, outside any string
    kString,        ///< inside a JSON string
    kStringEscape,  ///< just after a backslash inside a string
    kAfterDataKey,  ///< after the string "data": ":" may follow
    kAfterColon,    ///< after "data": "[" opens a block
    kLength,        ///< the block's length, optionally signed
    kBytes,         ///< the block's raw bytes
    kBlockEnd,      ///< the "]" after the raw bytes
    kBad,
  };

  Result Fail();

  // One step per state. Each takes the next character of a message (TakeBytes: as many raw
  // bytes as there are) and returns kGood when that ends a message, kBad (through Fail) when it
  // breaks the stream, and kIndeterminate to go on.

  /// kBetween: whitespace, or the "{" that opens a message.
  Result StartMessage(char c);
  /// Any state inside a message but kBytes: hands `c` to the state's step.
  Result Consume(char c, Message& message);
  /// kJson: strings, nesting and the end of the message.
  Result InJson(char c, Message& message);
  /// kString: the string's characters; at its close, whether it was the block key.
  Result InString(char c);
  /// kAfterDataKey and kAfterColon: the ":" and "[" that make the key's value a block, or else
  /// `c` as ordinary JSON.
  Result AfterDataKey(char c, Message& message);
  /// kLength: the block's optionally signed length and the "," after it.
  Result InLength(char c);
  /// The "," after a block's length: the block is set up for its bytes.
  Result StartBlock();
  /// kBytes: as many of the block's raw bytes as [begin, end) holds.
  Result TakeBytes(const char*& begin, const char* end);
  /// kBlockEnd: the "]" after the raw bytes; the block's placeholder goes into the text.
  Result AtBlockEnd(char c);

  /// Parses the collected JSON text into `message`; false when it is not valid JSON or its value
  /// would take more than the text's budget.
  bool Finish(Message& message);

  /// Largest message allowed, JSON and blocks together.
  size_t max_message_bytes_;
  State state_ = State::kBetween;
  /// The message's JSON text so far, blocks replaced by their placeholders.
  std::string text_;
  /// The message's blocks so far.
  std::vector<Block> blocks_;
  /// Bytes of the current message taken so far, for the size limit.
  size_t message_bytes_ = 0;
  /// Open "{" and "[" of the current message.
  int depth_ = 0;
  /// Where in text_ the current string's opening quote is.
  size_t string_start_ = 0;
  /// The current block's length as read so far, its sign, and whether a digit was seen.
  uint64_t length_ = 0;
  bool negative_ = false;
  bool have_digit_ = false;
  /// Raw bytes the current block still lacks.
  size_t remaining_ = 0;
};

}  // namespace datasnap::tcp
