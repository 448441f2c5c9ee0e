#pragma once

// Integers as bytes, least or most significant byte first, and a reader that checks every read
// against the bytes at hand. The program's binary codecs (the DBX row and variant stream, the
// data packet) read and write their numbers through these.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace rtl {

// --- Writing ----------------------------------------------------------------------------------

/// Appends the low `size` bytes of `value`, least significant first. REQUIRES: size <= 8.
inline void PutLittleEndian(std::string& out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

/// Appends the low `size` bytes of `value`, most significant first. REQUIRES: size <= 8.
inline void PutBigEndian(std::string& out, uint64_t value, size_t size) {
  for (size_t i = size; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

/// Overwrites the `size` bytes at `dst` with `value`, least significant first: for a number
/// known only once the bytes after it are written. REQUIRES: size <= 8.
inline void EncodeLittleEndian(char* dst, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) dst[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

/// Appends `value` in sizeof(T) bytes, least significant first (two's complement if signed).
template <typename T>
requires std::is_integral_v<T>
void PutLE(std::string& out, T value) {
  PutLittleEndian(out, static_cast<std::make_unsigned_t<T>>(value), sizeof(T));
}

/// Appends each UTF-16 unit of `text` as two bytes, least significant first.
inline void PutUtf16LE(std::string& out, std::u16string_view text) {
  for (char16_t u : text) PutLittleEndian(out, u, 2);
}

// --- Reading ----------------------------------------------------------------------------------

/// The unsigned number `bytes` hold, least significant first. REQUIRES: bytes.size() <= 8.
inline uint64_t GetLittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

/// The unsigned number `bytes` hold, most significant first. REQUIRES: bytes.size() <= 8.
inline uint64_t GetBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char b : bytes) v = (v << 8) | static_cast<unsigned char>(b);
  return v;
}

/// The UTF-16 units of `bytes`, two bytes each, least significant first. REQUIRES: an even
/// number of bytes.
inline std::u16string GetUtf16LE(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

/// Thrown by ByteReader when a read asks for more bytes than are left.
struct ShortRead : std::exception {
  const char* what() const noexcept override { return "read past the end of the bytes"; }
};

/// Reads forward through a byte string it does not own. Every read first checks that its bytes
/// are there and, when they are not, throws ShortRead and takes nothing. A caller for whom
/// running short means something else (a format error with its own text, or "the rest is
/// still to come") checks remaining() first or catches ShortRead.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  /// Bytes taken so far.
  size_t position() const { return pos_; }
  size_t size() const { return bytes_.size(); }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  /// The next `n` bytes.
  std::string_view Take(size_t n) {
    if (n > remaining()) throw ShortRead();
    std::string_view r = bytes_.substr(pos_, n);
    pos_ += n;
    return r;
  }
  /// The next sizeof(T) bytes as a T, least significant first.
  template <typename T>
  requires std::is_integral_v<T> T ReadLE() {
    return static_cast<T>(GetLittleEndian(Take(sizeof(T))));
  }
  /// The next `n` bytes as an unsigned number, least significant first. REQUIRES: n <= 8.
  uint64_t ReadLittleEndian(size_t n) { return GetLittleEndian(Take(n)); }
  /// The next `n` bytes as an unsigned number, most significant first. REQUIRES: n <= 8.
  uint64_t ReadBigEndian(size_t n) { return GetBigEndian(Take(n)); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace rtl
