/*
 * Writes integers and UTF-16 text as bytes in a chosen order and reads them back. The writers
 * append to a string, EncodeLittleEndian overwrites bytes in place, and ByteReader walks a view
 * and throws ShortRead when too few bytes remain.
 */
#include "rtl/byte_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ByteIo, EveryWidthRoundTripsItsEdgeValuesInBothByteOrders) {
  for (size_t width = 0; width <= 8; ++width) {
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 0 gives
    // mask 0 and width 1 gives 0xFF, so 0x100 written in one byte reads back as 0.
    const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x80}, uint64_t{0xFF}, uint64_t{0x100},
                       uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
      std::string le, be;
      rtl::PutLittleEndian(le, v, width);
      rtl::PutBigEndian(be, v, width);
      ASSERT_EQ(le.size(), width);
      EXPECT_EQ(rtl::GetLittleEndian(le), v & mask) << width << " " << v;
      EXPECT_EQ(rtl::GetBigEndian(be), v & mask) << width << " " << v;
      EXPECT_EQ(std::string(le.rbegin(), le.rend()), be);
    }
  }
}

TEST(ByteIo, BytesComeInTheOrderTheFormatsUse) {
  std::string out;
  rtl::PutLE<uint32_t>(out, 0x0A0B0C0D);
  rtl::PutBigEndian(out, 0x0102, 2);
  rtl::PutLE<int16_t>(out, -2);
  rtl::PutUtf16LE(out, u"A\u00E9\U0001F600");
  // The literal is split after \\xFF because a following A would be read as another hex digit. The
  // 16 bytes are 4 + 2 + 2 for the numbers and 8 for the text.
  EXPECT_EQ(out, std::string("\x0D\x0C\x0B\x0A\x01\x02\xFE\xFF"
                             "A\0\xE9\0\x3D\xD8\x00\xDE",
                             16));
  rtl::EncodeLittleEndian(&out[4], 0x0304, 2);
  EXPECT_EQ(out.substr(4, 2), "\x04\x03");
  EXPECT_EQ(rtl::GetUtf16LE(out.substr(8)), u"A\u00E9\U0001F600");
}

TEST(ByteIo, TheReaderTakesNothingFromARunThatIsNotThereWhole) {
  rtl::ByteReader in(std::string_view("\x01\xFF\xFF\x02\x03\x04\x05", 7));
  EXPECT_EQ(in.ReadLE<uint8_t>(), 1);
  EXPECT_EQ(in.ReadLE<int16_t>(), -1);
  // Three of the seven bytes are used, so four remain and five cannot be read. The position must
  // stay at 3 for the later reads to succeed.
  EXPECT_THROW(in.ReadLittleEndian(5), rtl::ShortRead);
  EXPECT_EQ(in.position(), 3u);
  EXPECT_THROW(in.ReadLE<uint64_t>(), rtl::ShortRead);
  EXPECT_EQ(in.ReadBigEndian(2), 0x0203u);
  EXPECT_THROW(in.Take(3), rtl::ShortRead);
  EXPECT_EQ(in.remaining(), 2u);
  EXPECT_EQ(in.Take(2), "\x04\x05");
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.Take(0), "");
  EXPECT_THROW(in.ReadLE<uint8_t>(), rtl::ShortRead);
}

}  // namespace
