#include "grid/value_block.h"

#include <cstdint>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace grid {

namespace {

constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;  // the x86-64 and arm64 (4 KiB) size
// Below this a huge page would hold mostly memory nobody asked for.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

#if defined(__linux__)
// A private anonymous mapping of `bytes` (a multiple of kHugePage) at a kHugePage boundary,
// marked for huge pages; nullptr when it cannot be had.
void* map_aligned(std::size_t bytes) noexcept {
  // Map one huge page more than needed and give back what lies outside the aligned part.
  const std::size_t span = bytes + kHugePage;
  void* const raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = span - head - bytes;
  if (head > 0) ::munmap(raw, head);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* const block = reinterpret_cast<void*>(aligned);
  // Only advice: where the system has no huge pages the block stays small pages.
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}
#endif

}  // namespace

value_block::value_block(std::size_t count) : count_(count) {
  if (count == 0) return;
  if (count > (SIZE_MAX - 2 * kHugePage) / sizeof(double)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(double);
#if defined(__linux__)
  if (bytes >= kMapFrom) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* block = map_aligned(rounded)) {
      data_ = static_cast<double*>(block);
      mapped_bytes_ = rounded;
      return;
    }
  }
#endif
  // Raw storage: no value is written (doubles need no construction).
  data_ = static_cast<double*>(::operator new(bytes, std::align_val_t{kCacheLine}));
}

value_block::value_block(value_block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

value_block& value_block::operator=(value_block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    count_ = std::exchange(other.count_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

value_block::~value_block() { release(); }

void value_block::release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  if (mapped_bytes_ > 0) {
    ::munmap(data_, mapped_bytes_);
    data_ = nullptr;
    return;
  }
#endif
  ::operator delete(data_, std::align_val_t{kCacheLine});
  data_ = nullptr;
}

}  // namespace grid
