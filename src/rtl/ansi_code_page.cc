#include "rtl/ansi_code_page.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace rtl {
namespace {

// Windows' own name first; ICU knows most ANSI pages as windows-N, the rest as cpN or ibm-N.
UConverter* OpenConverter(int number) {
  for (const std::string& name : {"windows-" + std::to_string(number),
                                  "cp" + std::to_string(number), "ibm-" + std::to_string(number)}) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status) && status != U_AMBIGUOUS_ALIAS_WARNING) return cnv;
    if (cnv) ucnv_close(cnv);
  }
  return nullptr;
}

constexpr char16_t kNoChar = 0xFFFF;

// ICU counts lengths in int32_t. A longer text is refused before anything is allocated, never
// cut short by a cast.
constexpr size_t kIcuMost = INT32_MAX;

[[noreturn]] void TooLong(size_t units) {
  throw std::length_error("A text of " + std::to_string(units) +
                          " units is too long to convert (at most 2147483647)");
}

int32_t IcuLength(size_t units) {
  if (units > kIcuMost) TooLong(units);
  return static_cast<int32_t>(units);
}

/// Room for a converted text: what it may need, as far as ICU can be told of it. A result that
/// does not fit is too long (ICU says U_BUFFER_OVERFLOW_ERROR).
size_t IcuRoom(size_t units) { return std::min(units, kIcuMost); }

void CheckIcu(UErrorCode status, size_t input_units) {
  if (status == U_BUFFER_OVERFLOW_ERROR) TooLong(input_units);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

}  // namespace

// Single-byte pages, the usual case, are turned into two tables once, so conversions take no
// lock and no ICU call. Multi-byte pages keep a master converter that each call clones.
struct AnsiCodePage::Impl {
  UConverter* master = nullptr;
  bool single_byte = false;
  std::array<char16_t, 256> to_unicode{};
  std::unordered_map<char16_t, unsigned char> from_unicode;
  char default_char = '?';
};

AnsiCodePage::AnsiCodePage(int number) : number_(number), impl_(std::make_unique<Impl>()) {
  impl_->master = OpenConverter(number);
  if (!impl_->master) {
    throw std::invalid_argument("Unknown ANSI code page " + std::to_string(number));
  }
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(impl_->master, &impl_->default_char, 1, &status);
  if (ucnv_getMaxCharSize(impl_->master) == 1) {
    impl_->single_byte = true;
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      UErrorCode st = U_ZERO_ERROR;
      UConverter* cnv = ucnv_clone(impl_->master, &st);
      ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
      int32_t n = ucnv_toUChars(cnv, out, 4, &in, 1, &st);
      ucnv_close(cnv);
      char16_t u = (U_SUCCESS(st) && n == 1) ? out[0] : kNoChar;
      impl_->to_unicode[b] = u;
      if (u != kNoChar) impl_->from_unicode.emplace(u, static_cast<unsigned char>(b));
    }
  }
}

AnsiCodePage::~AnsiCodePage() {
  if (impl_->master) ucnv_close(impl_->master);
}

bool AnsiCodePage::IsKnown(int number) {
  UConverter* cnv = OpenConverter(number);
  if (!cnv) return false;
  ucnv_close(cnv);
  return true;
}

namespace {
/// The page installed, or made on first need; read through `current`, so a first use on several
/// threads at once sees it whole.
std::unique_ptr<AnsiCodePage>& Owned() {
  static std::unique_ptr<AnsiCodePage> page;
  return page;
}
std::atomic<const AnsiCodePage*> current{nullptr};
std::mutex install_mutex;
std::once_flag default_once;
}  // namespace

void AnsiCodePage::Install(std::unique_ptr<AnsiCodePage> page) {
  std::lock_guard lock(install_mutex);
  Owned() = std::move(page);
  current.store(Owned().get(), std::memory_order_release);
}

const AnsiCodePage& AnsiCodePage::Current() {
  const AnsiCodePage* page = current.load(std::memory_order_acquire);
  if (!page) {
    std::call_once(default_once, [] {
      std::lock_guard lock(install_mutex);
      if (!Owned()) {
        Owned() = std::make_unique<AnsiCodePage>(1252);
        current.store(Owned().get(), std::memory_order_release);
      }
    });
    page = current.load(std::memory_order_acquire);
  }
  return *page;
}

Text AnsiCodePage::Decode(std::string_view bytes) const {
  Text out;
  if (bytes.empty()) return out;
  if (impl_->single_byte) {
    out.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      char16_t u = impl_->to_unicode[static_cast<unsigned char>(bytes[i])];
      out[i] = u == kNoChar ? u'\uFFFD' : u;
    }
    return out;
  }
  const int32_t length = IcuLength(bytes.size());
  out.resize(IcuRoom(bytes.size() * 2 + 4));
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_clone(impl_->master, &status);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(out.data()),
                            static_cast<int32_t>(out.size()), bytes.data(), length, &status);
  ucnv_close(cnv);
  CheckIcu(status, bytes.size());
  out.resize(n);
  return out;
}

Bytes AnsiCodePage::Encode(std::u16string_view text) const {
  Bytes out;
  if (text.empty()) return out;
  if (impl_->single_byte) {
    out.resize(text.size());
    size_t j = 0;
    for (size_t i = 0; i < text.size(); ++i, ++j) {
      char16_t u = text[i];
      // A surrogate pair is one character: one default character for both halves.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        ++i;
        out[j] = impl_->default_char;
        continue;
      }
      auto it = impl_->from_unicode.find(u);
      out[j] =
          it == impl_->from_unicode.end() ? impl_->default_char : static_cast<char>(it->second);
    }
    out.resize(j);
    return out;
  }
  const int32_t length = IcuLength(text.size());
  out.resize(IcuRoom(text.size() * static_cast<size_t>(ucnv_getMaxCharSize(impl_->master)) + 8));
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_clone(impl_->master, &status);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar*>(text.data()), length, &status);
  ucnv_close(cnv);
  CheckIcu(status, text.size());
  out.resize(n);
  return out;
}

Text Utf8ToText(std::string_view utf8) {
  const int32_t length = IcuLength(utf8.size());
  Text out(utf8.size(), u'\0');  // never more units than bytes
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, &n, utf8.data(), length,
                       0xFFFD, nullptr, &status);
  CheckIcu(status, utf8.size());
  out.resize(n);
  return out;
}

std::string TextToUtf8(std::u16string_view text) {
  const int32_t length = IcuLength(text.size());
  std::string out(IcuRoom(text.size() * 3), '\0');
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n,
                     reinterpret_cast<const UChar*>(text.data()), length, 0xFFFD, nullptr, &status);
  CheckIcu(status, text.size());
  out.resize(n);
  return out;
}

}  // namespace rtl
