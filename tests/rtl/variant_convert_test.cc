/*
 * Converts variants to text and compares the result, or the class and message of the exception
 * raised, with fixed expectations. VarTextIsEmpty has to agree with VarToText on both emptiness
 * and failure, so the tests run many of the same values through the two. The error texts are built
 * from type names, which the last test checks directly.
 */
#include "rtl/variant_convert.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace {

using rtl::OleVariant;

using testing_support::Failure;

TEST(VarToText, ConvertsScalarsAsAStringAssignmentWould) {
  struct Case {
    const char* name;
    OleVariant value;
    rtl::Text text;
  };
  // Currency holds ten-thousandths, so -123450 is -12.345 and 70000 is 7. Dates count days from
  // 1899-12-30 with the time as a fraction: .75 of a day is 18:00, and a time of midnight is left
  // out. The single must be formatted at its own precision, since 0.1f widened to a double would
  // show extra digits.
  const Case cases[] = {
      {"unassigned", OleVariant::Empty(), u""},
      {"empty string", OleVariant::String(u""), u""},
      {"string with a zero inside", OleVariant::String(rtl::Text(u"a\0b", 3)),
       rtl::Text(u"a\0b", 3)},
      {"integer", OleVariant::Integer(-42), u"-42"},
      {"zero", OleVariant::Integer(0, rtl::varByte), u"0"},
      {"int64", OleVariant::Integer(INT64_MIN, rtl::varInt64), u"-9223372036854775808"},
      {"double", OleVariant::Real(1.5), u"1.5"},
      {"large double", OleVariant::Real(1e20), u"1E20"},
      {"small double", OleVariant::Real(1.5e-7), u"1.5E-7"},
      {"single", OleVariant::Real(0.1f, rtl::varSingle), u"0.1"},
      {"boolean true", OleVariant::Boolean(true), u"True"},
      {"boolean false", OleVariant::Boolean(false), u"False"},
      {"currency", OleVariant::Integer(-123450, rtl::varCurrency), u"-12.345"},
      {"whole currency", OleVariant::Integer(70000, rtl::varCurrency), u"7"},
      {"date at midnight", OleVariant::Real(0, rtl::varDate), u"1899-12-30"},
      {"date and time", OleVariant::Real(45000.75, rtl::varDate), u"2023-03-15 18:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtl::VarToText(c.value), c.text) << c.name;
    EXPECT_EQ(rtl::VarTextIsEmpty(c.value), c.text.empty()) << c.name;
  }
}

TEST(VarToText, ByteArrayIsEmptyExactlyWhenItHasNoElements) {
  EXPECT_TRUE(rtl::VarTextIsEmpty(OleVariant::ByteArray("")));
  // An array of integers counts as empty when it has no elements, although one with an element
  // cannot be converted at all, as the failure test below shows.
  EXPECT_TRUE(rtl::VarTextIsEmpty(OleVariant::Array(rtl::varInteger, {})));
  // A leading zero byte must not make the array look empty.
  for (const rtl::Bytes& bytes : {rtl::Bytes(1, '\0'), rtl::Bytes("\0\0x", 3), rtl::Bytes("x")}) {
    const OleVariant v = OleVariant::ByteArray(bytes, 1);
    EXPECT_FALSE(rtl::VarTextIsEmpty(v));
    // The text has one character for each byte, zero bytes included.
    EXPECT_EQ(rtl::VarToText(v).size(), bytes.size());
  }
}

TEST(VarToText, FailsWhereTheRuntimeLibraryFails) {
  EXPECT_EQ(Failure([] { rtl::VarToText(OleVariant::Null()); }),
            "EVariantTypeCastError: Could not convert variant of type (Null) into type (OleStr)");
  // Asking whether the text is empty must fail just as the conversion does, and not answer true
  // for a null.
  EXPECT_EQ(Failure([] { rtl::VarTextIsEmpty(OleVariant::Null()); }),
            "EVariantTypeCastError: Could not convert variant of type (Null) into type (OleStr)");
  const OleVariant integers = OleVariant::Array(rtl::varInteger, {OleVariant::Integer(1)});
  EXPECT_EQ(Failure([&] { rtl::VarTextIsEmpty(integers); }),
            "EVariantTypeCastError: Could not convert variant of type (Array Integer) into type "
            "(OleStr)");
  OleVariant unknown;
  // The type is set directly to a code with no name in VarTypeName, which reports it as $0042.
  unknown.type = static_cast<rtl::VarType>(0x0042);
  EXPECT_EQ(Failure([&] { rtl::VarToText(unknown); }),
            "EVariantBadVarTypeError: Invalid variant type");
}

TEST(VarChangeError, CarriesTheRuntimeLibrarysClassAndMessage) {
  using S = rtl::VarChangeStatus;
  const uint16_t byte_array = rtl::varArray | rtl::varByte;
  struct Case {
    S status;
    std::string expected;
  };
  // Two of the messages name the source and target types; the other four are fixed texts, whatever
  // types are passed.
  const Case cases[] = {
      {S::kTypeMismatch,
       "EVariantTypeCastError: Could not convert variant of type (Array Byte) into type (OleStr)"},
      {S::kOverflow,
       "EVariantOverflowError: Overflow while converting variant of type (Array Byte) into type "
       "(OleStr)"},
      {S::kInvalidArg, "EVariantInvalidArgError: Invalid argument"},
      {S::kBadVarType, "EVariantBadVarTypeError: Invalid variant type"},
      {S::kOutOfMemory, "EVariantOutOfMemoryError: Variant operation ran out memory"},
      {S::kUnexpected, "EVariantUnexpectedError: Unexpected variant error"},
  };
  for (const Case& c : cases) {
    // VarChangeError returns the exception instead of throwing it, so its parts can be read
    // without a try block.
    const rtl::Exception e = rtl::VarChangeError(c.status, byte_array, rtl::varOleStr);
    EXPECT_EQ(e.class_name() + ": " + e.what(), c.expected);
  }
}

TEST(VarTypeName, NamesTypesAndArraysOfThem) {
  EXPECT_EQ(rtl::VarTypeName(rtl::varNull), "Null");
  EXPECT_EQ(rtl::VarTypeName(rtl::varOleStr), "OleStr");
  EXPECT_EQ(rtl::VarTypeName(rtl::varArray | rtl::varByte), "Array Byte");
  EXPECT_EQ(rtl::VarTypeName(rtl::varArray | rtl::varVariant), "Array Variant");
  // A code without a name is shown as a dollar sign and four hex digits.
  EXPECT_EQ(rtl::VarTypeName(0x0042), "$0042");
}

}  // namespace
