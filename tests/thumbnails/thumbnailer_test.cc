// Thumbnails made with Qt's image readers, without a QGuiApplication (as the headless program
// runs): their size, their format, the cache, and what hostile images get.
#include "thumbnails/thumbnailer.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_images.h"
#include "thumbnails/picture_type.h"

namespace {

using thumbnails::Thumbnail;
using thumbnails::Thumbnailer;

// Bytes that Qt cannot decode leave the image null, which callers check before using its size.
QImage Decode(const std::string& bytes) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

TEST(PictureType, TellsFormatsByTheirSignature) {
  struct Case {
    std::string bytes;
    std::string mime;
    bool image;
  };
  // The WebP entry gives its length, 16, because the string holds NUL bytes that would otherwise
  // end it early. The last entry has only six of the eight bytes of a PNG signature, so it must
  // not count as a PNG.
  const std::vector<Case> cases = {
      {testing_support::Png(4, 4), "image/png", true},
      {testing_support::Jpeg(4, 4), "image/jpeg", true},
      {testing_support::Gif(), "image/gif", true},
      {testing_support::Encoded(testing_support::Drawing(4, 4, false), "BMP"), "image/bmp", true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", true},
      {"RIFF\x10\0\0\0WAVEfmt ", "application/octet-stream", false},
      {"BM", "application/octet-stream", false},  // too short for a bitmap's header
      {"row1", "application/octet-stream", false},
      {"", "application/octet-stream", false},
      {std::string("\x89PNG\r\n", 6), "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    const thumbnails::PictureType t = thumbnails::TypeOf(c.bytes);
    EXPECT_EQ(t.mime, c.mime) << c.bytes.substr(0, 8);
    EXPECT_EQ(t.image, c.image) << c.bytes.substr(0, 8);
  }
}

// Runs each picture through MakeNow and decodes the result again, so the size is checked on the
// actual bytes and not just on the reported fields.
TEST(Thumbnailer, ScalesTheLongerSideTo200KeepingTheShapeAndTheFormatsTransparency) {
  struct Case {
    std::string name;
    std::string bytes;
    int width, height;
    const char* type;
  };
  // The longer side becomes 200 and the other follows: 1600 x 900 gives 900 * 200 / 1600 = 112.5,
  // expected as 113, and 300 x 1200 gives 50 x 200. At 120 x 80 nothing is enlarged. Opaque
  // pictures come out as JPEG even from a PNG source, while those with transparency come out as
  // PNG.
  const std::vector<Case> cases = {
      {"wide jpeg", testing_support::Jpeg(1600, 900), 200, 113, "image/jpeg"},
      {"tall png", testing_support::Png(300, 1200), 50, 200, "image/jpeg"},
      {"transparent png", testing_support::Png(800, 800, true), 200, 200, "image/png"},
      {"small png stays", testing_support::Png(120, 80), 120, 80, "image/jpeg"},
      {"transparent gif (a plugin)", testing_support::Gif(), 1, 1, "image/png"},
  };
  for (const Case& c : cases) {
    const Thumbnail t = Thumbnailer::MakeNow(c.bytes);
    ASSERT_EQ(t.outcome, Thumbnail::Outcome::kMade) << c.name << ": " << t.reason;
    EXPECT_EQ(t.content_type, c.type) << c.name;
    const QImage back = Decode(t.bytes);
    ASSERT_FALSE(back.isNull()) << c.name;
    // One pixel of slack allows for rounding either way, as with 112.5.
    EXPECT_NEAR(back.width(), c.width, 1) << c.name;
    EXPECT_NEAR(back.height(), c.height, 1) << c.name;
    EXPECT_EQ(back.width(), t.width) << c.name;
  }
}

TEST(Thumbnailer, RefusesHostileImagesQuicklyAndTellsNonImagesApart) {
  const std::string whole = testing_support::Png(400, 300);
  struct Case {
    std::string name;
    std::string bytes;
    Thumbnail::Outcome outcome;
  };
  // The first bomb stores 4 rows of 1 + 60000 / 8 = 7501 bytes, so its header claims far more than
  // the data holds; the second stores all its rows. A PNG cut in half or down to its 8-byte
  // signature is still recognised as an image, hence refused, whereas plain text and empty input
  // are not images at all.
  const std::vector<Case> cases = {
      // 60000 x 60000 declared, a few rows stored.
      {"header of 60000 x 60000", testing_support::BombPng(60000, 60000, 4),
       Thumbnail::Outcome::kRefused},
      // 10000 x 10000 really in the file: 100 megapixels in a few kilobytes.
      {"decompression bomb", testing_support::BombPng(10000, 10000), Thumbnail::Outcome::kRefused},
      {"truncated png", whole.substr(0, whole.size() / 2), Thumbnail::Outcome::kRefused},
      {"signature alone", whole.substr(0, 8), Thumbnail::Outcome::kRefused},
      {"no image", "row1 of the table", Thumbnail::Outcome::kNotAnImage},
      {"empty", "", Thumbnail::Outcome::kNotAnImage},
  };
  for (const Case& c : cases) {
    const Thumbnail t = Thumbnailer::MakeNow(c.bytes);
    EXPECT_EQ(t.outcome, c.outcome) << c.name << ": " << t.reason;
    EXPECT_TRUE(t.bytes.empty()) << c.name;
  }
  // The reason has to mention the declared size, so that a refusal can be understood from its
  // message.
  EXPECT_NE(Thumbnailer::MakeNow(testing_support::BombPng(60000, 60000, 4)).reason.find("60000"),
            std::string::npos);
}

// Measures one thumbnail first and sizes the cache from it. The same picture is used under every
// key, so the entries need equal space and a third cannot fit beside two.
TEST(Thumbnailer, KeepsThumbnailsWithinItsBytesMostRecentlyUsedLast) {
  const Thumbnail one = Thumbnailer::MakeNow(testing_support::Png(300, 300));
  ASSERT_EQ(one.outcome, Thumbnail::Outcome::kMade);
  // Room for about two.
  Thumbnailer thumbnailer(Thumbnailer::Options{2 * one.bytes.size() + 64, 2});
  auto a = thumbnailer.Make("a", testing_support::Png(300, 300));
  auto b = thumbnailer.Make("b", testing_support::Png(300, 300));
  // This lookup also refreshes a, leaving b as the oldest entry; without it, adding c would push
  // out a instead.
  EXPECT_EQ(thumbnailer.Cached("a"), a);  // a is now the most recent
  thumbnailer.Make("c", testing_support::Png(300, 300));
  EXPECT_EQ(thumbnailer.Cached("a"), a);
  EXPECT_EQ(thumbnailer.Cached("b"), nullptr);
  EXPECT_NE(thumbnailer.Cached("c"), nullptr);
  EXPECT_LE(thumbnailer.cached_bytes(), 2 * one.bytes.size() + 64);
}

// Eight threads ask at once, each under its own key so that no request can be answered from
// another's cached entry. A 1000 x 700 picture scales to 200 x 140, hence the width checked.
TEST(Thumbnailer, MakesThumbnailsForManyCallersAtOnceOnItsOwnThreads) {
  Thumbnailer thumbnailer;
  const std::string picture = testing_support::Jpeg(1000, 700);
  std::vector<std::thread> callers;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while threads run; the other captures
    // are references and outlive the threads, which are joined below.
    callers.emplace_back([&, i] {
      auto t = thumbnailer.Make("k" + std::to_string(i), picture);
      if (t->outcome == Thumbnail::Outcome::kMade && t->width == 200) ++made;
    });
  }
  // Joining first ensures every caller has finished counting before `made` is compared.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(made.load(), 8);
}

}  // namespace
