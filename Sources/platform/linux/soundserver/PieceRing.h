#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tolvar::linuxbackend::soundserver {

// Audio on its way from the sound server's thread to one consumer, copied
// once into memory allocated up front. The producer never allocates, never
// waits and takes no lock: what does not fit is left with the server, which
// holds it until the next delivery. One producer thread and one consumer
// thread; positions count bytes since the start and never wrap.
class PieceRing {
 public:
  // Bytes [begin, end) handed over in one go.
  struct Region {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
  };

  explicit PieceRing(std::size_t capacity) : bytes_(capacity) {}
  PieceRing(const PieceRing&) = delete;
  PieceRing& operator=(const PieceRing&) = delete;

  // Producer: room for this many more bytes.
  std::size_t space() const {
    return bytes_.size() - static_cast<std::size_t>(written_ - released_.load(std::memory_order_acquire));
  }
  // Producer: appends `size` bytes (zeros when `data` is null: a hole in
  // the audio); the caller made sure there is space.
  void write(const void* data, std::size_t size) {
    const auto at = static_cast<std::size_t>(written_ % bytes_.size());
    const auto first = std::min(size, bytes_.size() - at);
    copyInto(at, data, 0, first);
    copyInto(0, data, first, size - first);
    written_ += size;
  }
  // Producer: takes back the last `size` bytes not yet handed over.
  void unwrite(std::size_t size) { written_ -= std::min<std::uint64_t>(size, written_ - handedOver_); }
  // Producer: bytes written since the last hand-over.
  std::size_t pending() const { return static_cast<std::size_t>(written_ - handedOver_); }
  // Producer: the pending bytes become the consumer's, to read and release.
  Region handOver() {
    const Region region{handedOver_, written_};
    handedOver_ = written_;
    return region;
  }
  // Producer: copies the last `size` pending bytes out, e.g. to hold them.
  void copyPendingTail(std::size_t size, std::byte* into) const { copyOut(written_ - size, size, into); }

  // Consumer: the region's bytes in one piece; through `scratch` when they
  // wrap around the end of the ring.
  std::span<const std::byte> view(const Region& region, std::vector<std::byte>& scratch) const {
    const auto at = static_cast<std::size_t>(region.begin % bytes_.size());
    if (at + region.size() <= bytes_.size()) return {bytes_.data() + at, region.size()};
    scratch.resize(region.size());
    copyOut(region.begin, region.size(), scratch.data());
    return scratch;
  }
  // Consumer: the region's bytes may be written over; regions are released in order.
  void release(const Region& region) { released_.store(region.end, std::memory_order_release); }

 private:
  void copyInto(std::size_t at, const void* data, std::size_t offset, std::size_t size) {
    if (size == 0) return;
    if (data) std::memcpy(bytes_.data() + at, static_cast<const std::byte*>(data) + offset, size);
    else std::fill_n(bytes_.data() + at, size, std::byte{0});
  }
  void copyOut(std::uint64_t from, std::size_t size, std::byte* into) const {
    const auto at = static_cast<std::size_t>(from % bytes_.size());
    const auto first = std::min(size, bytes_.size() - at);
    std::memcpy(into, bytes_.data() + at, first);
    std::memcpy(into + first, bytes_.data(), size - first);
  }

  std::vector<std::byte> bytes_;
  // Producer's.
  std::uint64_t written_ = 0;
  std::uint64_t handedOver_ = 0;
  // Written by the consumer.
  std::atomic<std::uint64_t> released_{0};
};

}  // namespace tolvar::linuxbackend::soundserver
