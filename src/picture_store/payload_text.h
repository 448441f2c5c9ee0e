#pragma once

#include <string_view>

#include "rtl/ansi_code_page.h"

namespace picture_store {

/// Bytes to payload text in the process's ANSI code page. Fails with EEncodingError when
/// non-empty bytes decode to no character at all.
rtl::Text BytesToText(std::string_view bytes);

/// Payload text to bytes in the process's ANSI code page; an unrepresentable character becomes
/// what the code page makes of it.
rtl::Bytes TextToBytes(std::u16string_view text);

}  // namespace picture_store
