#pragma once

// The OLE variant as a DBX row carries it: the content of a variant big field (its kind byte,
// then a variant stream or a byte array) and the variant stream itself, a u32 LE VarType then
// its payload, arrays holding every element as a whole value. Whatever does not decode, or
// cannot be sent, throws RowError (row_codec.h) unless said otherwise.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/ansi_code_page.h"
#include "rtl/ole_variant.h"

namespace datasnap::tcp {

/// How deep arrays may nest in a variant unless the connection says otherwise
/// (DbxOptions::max_variant_depth); deeper is invalid parameter data both ways.
inline constexpr int kDefaultMaxVariantDepth = 16;

/// What reading a variant stream may take: 8 times its bytes and 4 MiB. An element takes 80
/// bytes however little of the stream it is (4 bytes for an empty one), so long arrays of tiny
/// elements are refused; some 50,000 elements of any kind always fit.
inline constexpr size_t kVariantBudgetFactor = 8;
inline constexpr size_t kVariantBudgetConstant = size_t{4} << 20;

/// The content of a variant big field (kind byte and payload); Null has none (write "C0").
/// Byte arrays are kind 03, everything else kind 02. Throws std::length_error for a string or
/// array too large for the wire's 32-bit counts and bounds.
rtl::Bytes EncodeVariantContent(const rtl::OleVariant& value,
                                int max_depth = kDefaultMaxVariantDepth);
/// The value of a variant big field's content, which must be used up exactly.
rtl::OleVariant DecodeVariantContent(rtl::Bytes&& content, int max_depth = kDefaultMaxVariantDepth);

/// A variant stream (kind 02's payload) of one value, and back. Decoding must use every byte.
void AppendVariantStream(rtl::Bytes& out, const rtl::OleVariant& value,
                         int max_depth = kDefaultMaxVariantDepth);
rtl::OleVariant ReadVariantStream(std::string_view bytes, int max_depth = kDefaultMaxVariantDepth);

/// The whole length of a variant field's content, told from the bytes of it that have come; -1
/// while that cannot be told yet. Kind 03 declares its length; a kind-02 stream has none and is
/// decoded to find its end, but only when `try_stream`. Throws RowError for another kind, or a
/// stream that cannot become valid whatever follows.
int64_t VariantContentLength(std::string_view content, bool try_stream,
                             int max_depth = kDefaultMaxVariantDepth);

}  // namespace datasnap::tcp
