/*
 * Sends OLE variants through the module's DataInsert and reads the table back: empty values become
 * a null picture, byte arrays are kept exactly, and the other kinds tried raise an error and leave
 * no row. The UploadTest fixture supplies the module, the table and the process-wide buffers the
 * tests compare. Row keys are part of the checks, because a skipped key would show that a row had
 * been started and abandoned.
 */
#include <gtest/gtest.h>

#include <optional>

#include "picture_store/accumulators.h"
#include "picture_store/server_methods.h"
#include "support/sandbox.h"
#include "upload_fixture.h"

namespace {

using picture_store::TServerMethods1;
using picture_store_testing::Rows;
using rtl::OleVariant;

std::string AllByteValues() {
  std::string all;
  // The counter is an int because a byte-sized one would wrap from 255 back to 0 and the loop
  // would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

using VariantUpload = picture_store_testing::UploadTest;

TEST_F(VariantUpload, EmptyValuesGiveEmptyTextAndStoreANullPicture) {
  const std::pair<const char*, OleVariant> cases[] = {
      {"unassigned", OleVariant::Empty()},
      {"empty string", OleVariant::String(u"")},
      {"empty byte array", OleVariant::ByteArray("", 1)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ResetTable();
    EXPECT_EQ(picture_store::OleVariantToString(value), u"");
    NewModule()->DataInsert(value);
    // nullopt is a null picture, which differs from a stored picture of zero bytes. The key is 1
    // in each round because the table was reset just before.
    EXPECT_EQ(Stored(), (Rows{{1, std::nullopt}}));
  }
}

TEST_F(VariantUpload, ValuesThatAreNotByteArraysFailAndStoreNothing) {
  struct Case {
    const char* name;
    OleVariant value;
    std::string error;
  };
  // 0.0 and false are values, not emptiness, so they must fail just as 7 does. Null fails too, but
  // with the error of a cast to text.
  const Case cases[] = {
      {"null", OleVariant::Null(),
       "EVariantTypeCastError: Could not convert variant of type (Null) into type (OleStr)"},
      {"integer", OleVariant::Integer(7), "EVariantInvalidArgError: Invalid argument"},
      {"double", OleVariant::Real(0.0), "EVariantInvalidArgError: Invalid argument"},
      {"string", OleVariant::String(u"abc"), "EVariantInvalidArgError: Invalid argument"},
      {"boolean", OleVariant::Boolean(false), "EVariantInvalidArgError: Invalid argument"},
  };
  // One module serves the five failures and the final good upload, so anything a failure left
  // behind in it would show up there.
  auto module = NewModule();
  for (const Case& c : cases) {
    try {
      module->DataInsert(c.value);
      ADD_FAILURE() << c.name << " was stored";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.class_name() + ": " + e.what(), c.error) << c.name;
    }
  }
  EXPECT_EQ(Stored(), Rows{});
  // The failures left no started row behind: the next upload takes key 1.
  module->DataInsert(OleVariant::ByteArray("ok"));
  EXPECT_EQ(Stored(), (Rows{{1, "ok"}}));
}

TEST_F(VariantUpload, ByteArraysAreStoredByteForByte) {
  struct Case {
    const char* name;
    OleVariant value;
    std::string stored;
  };
  // The lower bounds 1 and -3 must neither shift nor drop bytes. The explicit length 6 is needed
  // because a plain literal would end at its first zero byte.
  const Case cases[] = {
      {"lower bound 1, five elements", OleVariant::ByteArray("\x01\x02\x03\x04\x05", 1),
       "\x01\x02\x03\x04\x05"},
      {"every byte value in order", OleVariant::ByteArray(AllByteValues()), AllByteValues()},
      {"zero bytes first, inside and last", OleVariant::ByteArray(std::string("\0\0a\0b\0", 6), -3),
       std::string("\0\0a\0b\0", 6)},
  };
  int key = 0;
  Rows expected;
  auto module = NewModule();
  for (const Case& c : cases) {
    module->DataInsert(c.value);
    expected.emplace_back(++key, c.stored);
  }
  EXPECT_EQ(Stored(), expected);
}

TEST_F(VariantUpload, OleVariantToStringDecodesInTheAnsiCodePage) {
  const rtl::Text text = picture_store::OleVariantToString(OleVariant::ByteArray(AllByteValues()));
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(text[0], u'\0');
  EXPECT_EQ(text[0x41], u'A');
  EXPECT_EQ(text[0x80], u'\u20AC');  // 1252's euro sign, not the byte widened
  EXPECT_EQ(text[0xE9], u'\u00E9');
}

TEST_F(VariantUpload, GetBytesChangesNothing) {
  ResetTable({1, 2});
  uploads_.process().AppendString(u"kept");
  uploads_.process().AppendBuffer("kept too");
  auto module = NewModule();
  // The last text has its length given, so its leading zero character does not make it empty.
  for (const rtl::Text& s : {rtl::Text(), rtl::Text(u"abc"), rtl::Text(u"\0x", 2)}) {
    module->GetBytes(s);
  }
  EXPECT_EQ(Stored(), (Rows{{1, "row1"}, {2, "row2"}}));
  EXPECT_EQ(uploads_.process().StringContents(), u"kept");
  EXPECT_EQ(uploads_.process().BufferContents(), "kept too");
  // Nothing was left pending either: the next row is key 3.
  module->DataInsert(OleVariant::ByteArray("z"));
  EXPECT_EQ(Stored().back(), (std::pair<int, std::optional<std::string>>{3, "z"}));
}

}  // namespace
