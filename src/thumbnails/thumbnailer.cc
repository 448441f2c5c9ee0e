/*
 * Turns picture bytes into small PNG or JPEG thumbnails on worker threads and remembers the
 * results, refusals included, in a least recently used cache. Make queues a decode, blocks until a
 * worker has run MakeNow, then stores the result through Keep; it does not look in the cache
 * first, so a caller asks Cached before it. One mutex guards the queue, the stop flag and the
 * cache, and it is not held during a decode.
 */
#include "thumbnails/thumbnailer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSize>
#include <future>
#include <mutex>

namespace thumbnails {
namespace {

Thumbnail Refused(Thumbnail::Outcome outcome, std::string reason) {
  Thumbnail t;
  t.outcome = outcome;
  t.reason = std::move(reason);
  return t;
}

// Decoding an image is the heaviest work the console asks for. Its threads run at a lower
// priority than the call threads, so that while cores are short a DataSnap call is run first and
// a thumbnail waits.
constexpr int kThreadNiceness = 10;

void LowerThisThreadsPriority() {
  // On Linux the niceness is a thread's own; a refusal only leaves the thread as it was.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kThreadNiceness);
}

std::string SizeText(const QSize& size) {
  return std::to_string(size.width()) + " x " + std::to_string(size.height());
}

}  // namespace

Thumbnailer::Thumbnailer(Options options) : options_(options) {
  // The limit is Qt's, for the whole process; no image the program shows itself comes near it.
  QImageReader::setAllocationLimit(kAllocationLimitMiB);
  // At least one worker, even when the options ask for zero: without one, Make would wait forever.
  const size_t n = std::max<size_t>(options_.threads, 1);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

Thumbnailer::~Thumbnailer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker between testing its condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Thumbnailer::Work() {
  LowerThisThreadsPriority();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Stopping alone does not end a worker: it returns once the queue is empty, so jobs already
      // queued still run and their futures are fulfilled.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so other workers and cache lookups go on during a decode.
    job();
  }
}

std::shared_ptr<const Thumbnail> Thumbnailer::Cached(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the list node to the front without copying it, so the iterator in index_ stays
  // valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

std::shared_ptr<const Thumbnail> Thumbnailer::Make(const std::string& key, std::string bytes) {
  // A packaged_task can only be moved, while std::function needs something copyable, hence the
  // shared_ptr. The task owns the bytes that MakeNow views.
  auto task = std::make_shared<std::packaged_task<Thumbnail()>>(
      [bytes = std::move(bytes)] { return MakeNow(bytes); });
  std::future<Thumbnail> made = task->get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back([task] { (*task)(); });
  }
  wake_.notify_one();
  // Waits without the mutex. An exception from the decode is rethrown here, and then nothing is
  // kept.
  auto thumbnail = std::make_shared<const Thumbnail>(made.get());
  Keep(key, thumbnail);
  return thumbnail;
}

void Thumbnailer::Keep(const std::string& key, const std::shared_ptr<const Thumbnail>& thumbnail) {
  // The reason counts too, since a refusal is cached with empty bytes. The same sum must be
  // subtracted on removal, or bytes_ drifts.
  const size_t size = thumbnail->bytes.size() + thumbnail->reason.size() + key.size();
  std::lock_guard lock(mutex_);
  // Two callers may make the same key at once; the later result replaces the earlier one.
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->second->bytes.size() + it->second->second->reason.size() + key.size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  // A result larger than the whole cache would push out everything else, so it is not kept; the
  // old entry of its key is gone by now.
  if (size > options_.cache_bytes) return;
  lru_.emplace_front(key, thumbnail);
  index_.emplace(key, lru_.begin());
  bytes_ += size;
  while (bytes_ > options_.cache_bytes && !lru_.empty()) {
    auto& [old_key, old] = lru_.back();
    bytes_ -= old->bytes.size() + old->reason.size() + old_key.size();
    // old_key refers into the list node, so the index entry goes before the node does.
    index_.erase(old_key);
    lru_.pop_back();
  }
}

size_t Thumbnailer::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

Thumbnail Thumbnailer::MakeNow(std::string_view bytes) {
  if (bytes.size() > kMaxSourceBytes) {
    return Refused(Thumbnail::Outcome::kRefused, "the picture is too large to decode");
  }
  // Wraps the caller's bytes without copying them; they must outlive the reader, which ends with
  // this call.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return Refused(Thumbnail::Outcome::kNotAnImage, "not an image");
  const QByteArray format = reader.format();
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    return Refused(Thumbnail::Outcome::kRefused, "the image declares no size");
  }
  if (size.width() > kMaxDimension || size.height() > kMaxDimension) {
    return Refused(Thumbnail::Outcome::kRefused, "the image is too large: " + SizeText(size));
  }
  // A JPEG is decoded scaled down (its reader skips the detail); the others whole, then scaled.
  const int64_t pixels = int64_t{size.width()} * size.height();
  // For example, 10000 x 10000 is 100,000,000 pixels: under the JPEG limit of 134,217,728, but
  // over the 33,554,432 for other formats.
  if (pixels > (format == "jpeg" ? kMaxScaledPixels : kMaxPixels)) {
    return Refused(Thumbnail::Outcome::kRefused, "the image is too large: " + SizeText(size));
  }
  QSize scaled = size;
  if (size.width() > kMaxSide || size.height() > kMaxSide) {
    scaled = size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio);
    // A very long image can round to nothing: 20000 x 50 scales to 200 x 0, which becomes 200 x 1.
    if (scaled.width() < 1) scaled.setWidth(1);
    if (scaled.height() < 1) scaled.setHeight(1);
    reader.setScaledSize(scaled);
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    return Refused(Thumbnail::Outcome::kRefused,
                   "the image does not decode: " + reader.errorString().toStdString());
  }
  if (image.width() > kMaxSide || image.height() > kMaxSide) {
    image = image.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  Thumbnail t;
  const bool alpha = image.hasAlphaChannel();
  QByteArray encoded;
  QBuffer out(&encoded);
  out.open(QIODevice::WriteOnly);
  // JPEG has no alpha channel, so transparency needs PNG; -1 is Qt's default quality.
  if (!image.save(&out, alpha ? "PNG" : "JPEG", alpha ? -1 : 85)) {
    return Refused(Thumbnail::Outcome::kRefused, "the thumbnail cannot be written");
  }
  t.bytes.assign(encoded.constData(), static_cast<size_t>(encoded.size()));
  t.content_type = alpha ? "image/png" : "image/jpeg";
  t.width = image.width();
  t.height = image.height();
  return t;
}

}  // namespace thumbnails
