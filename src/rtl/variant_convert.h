#pragma once

#include <cstdint>
#include <string>

#include "rtl/exception.h"
#include "rtl/ole_variant.h"

namespace rtl {

/// The run-time library's name of a variant type: "Null", "OleStr", "Integer", and for
/// arrays "Array " followed by the element type's name ("Array Byte").
std::string VarTypeName(uint16_t vartype);

/// How the host's conversion of a variant into another type ended.
enum class VarChangeStatus {
  kTypeMismatch,
  kOverflow,
  kBadVarType,
  kInvalidArg,
  kOutOfMemory,
  kUnexpected,
};

/// The exception the run-time library raises when converting a variant of type `from` into
/// type `to` ended with `status` (EVariantTypeCastError, EVariantOverflowError, ...).
Exception VarChangeError(VarChangeStatus status, uint16_t from, uint16_t to);

/// The general conversion of a variant to a string, the one applied when a variant is assigned
/// to a string. Strict about null: a null value fails with EVariantTypeCastError.
///
/// Arrays stand in for the host's OLE Automation conversion: a byte array converts to one code
/// unit per element (zeros kept), so its text is empty exactly when it has no elements. An array
/// of any other element type converts only when it has no elements (to empty text); with
/// elements it fails with EVariantTypeCastError, as the host refuses such arrays.
Text VarToText(const OleVariant& value);

/// True when VarToText(value) would be empty; fails exactly where VarToText fails. Cheaper for
/// arrays, whose text is never built.
bool VarTextIsEmpty(const OleVariant& value);

}  // namespace rtl
