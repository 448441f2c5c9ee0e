#pragma once

#include <string_view>

namespace thumbnails {

/// What a stored picture is, told by its first bytes.
struct PictureType {
  /// The Content-Type it is served with.
  std::string_view mime;
  /// The file name extension of a download, without the dot.
  std::string_view extension;
  /// Whether it is one of the image formats a thumbnail is made of.
  bool image = false;
};

/// The bytes a signature needs at most: TypeOf reads no further.
inline constexpr size_t kSignatureBytes = 16;

/// PNG, JPEG, GIF, BMP or WebP by their signature; anything else (empty bytes included) is
/// application/octet-stream.
PictureType TypeOf(std::string_view head);

}  // namespace thumbnails
