/*
 * Converts payload between bytes and text in the current ANSI code page and turns the conversion's
 * standard exceptions into rtl ones: a failed allocation or excess length becomes EOutOfMemory, a
 * runtime_error becomes EEncodingError.
 */
#include "picture_store/payload_text.h"

#include <new>
#include <stdexcept>

#include "rtl/exception.h"

namespace picture_store {
namespace {

const char kNoMapping[] =
    "No mapping for the Unicode character exists in the target multi-byte code page";

}  // namespace

rtl::Text BytesToText(std::string_view bytes) {
  rtl::Text text;
  try {
    text = rtl::AnsiCodePage::Current().Decode(bytes);
  } catch (const std::bad_alloc&) {
    throw rtl::Exception("EOutOfMemory", "Out of memory");
  } catch (const std::length_error&) {  // longer than a conversion takes
    throw rtl::Exception("EOutOfMemory", "Out of memory");
  } catch (const std::runtime_error&) {
    throw rtl::Exception("EEncodingError", kNoMapping);
  }
  // An empty result from non-empty input counts as a failure, while empty input gives empty text.
  if (!bytes.empty() && text.empty()) throw rtl::Exception("EEncodingError", kNoMapping);
  return text;
}

rtl::Bytes TextToBytes(std::u16string_view text) {
  try {
    return rtl::AnsiCodePage::Current().Encode(text);
  } catch (const std::bad_alloc&) {
    throw rtl::Exception("EOutOfMemory", "Out of memory");
  } catch (const std::length_error&) {  // longer than a conversion takes
    // length_error derives from logic_error, so the runtime_error handler below would not catch
    // it.
    throw rtl::Exception("EOutOfMemory", "Out of memory");
  } catch (const std::runtime_error&) {
    throw rtl::Exception("EEncodingError", kNoMapping);
  }
}

}  // namespace picture_store
