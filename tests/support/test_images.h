#pragma once

// Images for the thumbnail and console tests, made with Qt's writers or written out by hand
// where the point is a header that lies (sizes no decoder should believe).

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <array>
#include <cstdint>
#include <string>

namespace testing_support {

inline std::string Encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  image.save(&out, format, quality);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

/// A picture with something in it: a gradient and a disc.
inline QImage Drawing(int width, int height, bool alpha) {
  QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  image.fill(alpha ? QColor(0, 0, 0, 0) : QColor(240, 240, 250));
  QPainter p(&image);
  p.setBrush(QColor(200, 60, 40));
  p.drawEllipse(width / 4, height / 4, width / 2, height / 2);
  return image;
}

inline std::string Png(int width, int height, bool alpha = false) {
  return Encoded(Drawing(width, height, alpha), "PNG");
}

inline std::string Jpeg(int width, int height) {
  return Encoded(Drawing(width, height, false), "JPEG", 85);
}

/// A GIF of one white pixel.
inline std::string Gif() {
  static const unsigned char bytes[] = {'G', 'I', 'F',  '8',  '9',  'a', 1,   0, 1,   0,    0x80,
                                        0,   0,   0xff, 0xff, 0xff, 0,   0,   0, '!', 0xf9, 4,
                                        1,   0,   0,    0,    0,    ',', 0,   0, 0,   0,    1,
                                        0,   1,   0,    0,    2,    2,   'D', 1, 0,   ';'};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

namespace png_detail {

inline uint32_t Crc(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string Chunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc(type + data));
}

}  // namespace png_detail

/// A grey PNG of one bit per pixel whose rows are all zero: `width` x `height` pixels in a few
/// kilobytes. `rows` of them are really in the file (all when negative).
inline std::string BombPng(uint32_t width, uint32_t height, long rows = -1) {
  using namespace png_detail;
  const std::string ihdr = Be32(width) + Be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
  const size_t row_bytes = 1 + (width + 7) / 8;
  const size_t stored = rows < 0 ? height : static_cast<size_t>(rows);
  QByteArray raw(static_cast<qsizetype>(row_bytes * stored), '\0');
  QByteArray z = qCompress(raw, 9).mid(4);  // a zlib stream, without Qt's length prefix
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
         Chunk("IDAT", std::string(z.constData(), static_cast<size_t>(z.size()))) +
         Chunk("IEND", "");
}

}  // namespace testing_support
