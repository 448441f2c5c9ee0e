/*
 * Compares the first bytes of a picture with known signatures in turn and falls back to
 * octet-stream.
 */
#include "thumbnails/picture_type.h"

namespace thumbnails {

PictureType TypeOf(std::string_view head) {
  auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
  if (starts("\x89PNG\r\n\x1a\n")) return {"image/png", "png", true};
  if (starts("\xff\xd8\xff")) return {"image/jpeg", "jpg", true};
  if (starts("GIF87a") || starts("GIF89a")) return {"image/gif", "gif", true};
  if (starts("BM") && head.size() >= 14) return {"image/bmp", "bmp", true};
  // RIFF also holds other formats, so bytes 8 to 11 must read WEBP; the size check keeps substr in
  // range.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") {
    return {"image/webp", "webp", true};
  }
  return {"application/octet-stream", "bin", false};
}

}  // namespace thumbnails
