#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace thumbnails {

/// A thumbnail, or why there is none.
struct Thumbnail {
  enum class Outcome {
    kMade,
    /// The bytes are no image this reader knows.
    kNotAnImage,
    /// An image, refused: larger than the limits allow, or it does not decode (truncated,
    /// corrupt).
    kRefused,
  };
  Outcome outcome = Outcome::kMade;
  /// PNG (for images with transparency) or JPEG; empty unless made.
  std::string bytes;
  std::string content_type;
  /// Why it was refused, for the log and the placeholder.
  std::string reason;
  /// The thumbnail's size in pixels.
  int width = 0;
  int height = 0;
};

/// Makes thumbnails with Qt's image readers on threads of its own and keeps the latest in a
/// cache of bounded bytes. Needs no QGuiApplication: the image readers and their format plugins
/// load without one. Thread-safe.
class Thumbnailer {
 public:
  /// The longer side of a thumbnail, in pixels, at most.
  static constexpr int kMaxSide = 200;
  /// Thumbnail bytes the cache keeps, by default.
  static constexpr size_t kDefaultCacheBytes = size_t{16} << 20;
  /// Threads that decode, by default: a decode takes a core for a while, and the program's
  /// other threads serve the calls.
  static constexpr size_t kDefaultThreads = 2;
  /// The most one decode may allocate for its image (QImageReader::setAllocationLimit), in MiB.
  static constexpr int kAllocationLimitMiB = 128;
  /// Either side as the image's header declares it, at most; larger is refused before decoding.
  static constexpr int kMaxDimension = 20000;
  /// Pixels an image decoded whole (then scaled) may have at most: four bytes each fill the
  /// allocation limit.
  static constexpr int64_t kMaxPixels = int64_t{32} << 20;
  /// Pixels a JPEG may have at most: it decodes scaled down (an eighth on each side at best), so
  /// it may be larger, but every one of its pixels is still read.
  static constexpr int64_t kMaxScaledPixels = int64_t{128} << 20;
  /// Pictures larger than this get no thumbnail: they are not read for one.
  static constexpr uint64_t kMaxSourceBytes = uint64_t{64} << 20;

  struct Options {
    size_t cache_bytes = kDefaultCacheBytes;
    size_t threads = kDefaultThreads;
  };

  Thumbnailer() : Thumbnailer(Options{}) {}
  explicit Thumbnailer(Options options);
  /// Waits for the decodes under way.
  ~Thumbnailer();
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  /// The thumbnail kept under `key`; null when none is.
  std::shared_ptr<const Thumbnail> Cached(const std::string& key);
  /// Makes the thumbnail of `bytes` on one of the thumbnailer's threads, waits for it, and keeps
  /// it under `key`.
  std::shared_ptr<const Thumbnail> Make(const std::string& key, std::string bytes);

  /// The decode itself, on the calling thread.
  static Thumbnail MakeNow(std::string_view bytes);

  /// Bytes the cache holds.
  size_t cached_bytes() const;

 private:
  void Keep(const std::string& key, const std::shared_ptr<const Thumbnail>& thumbnail);
  void Work();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  /// Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const Thumbnail>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace thumbnails
