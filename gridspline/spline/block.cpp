#include <gridspline/spline/block.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace gridspline::spline {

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
  void* const mapped = reinterpret_cast<void*>(aligned);
  // Only advice: where the system has no huge pages the block stays small pages.
  (void)::madvise(mapped, bytes, MADV_HUGEPAGE);
  return mapped;
}
#endif

}  // namespace

block::block(std::size_t count) : count_(count) {
  if (count == 0) return;
  // The bytes, rounded up to a whole number of huge pages, plus the alignment slack.
  if (count > (SIZE_MAX - 2 * kHugePage) / sizeof(double)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(double);
#if defined(__linux__)
  if (bytes >= kMapFrom) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* mapped = map_aligned(rounded)) {
      data_ = static_cast<double*>(mapped);
      mapped_bytes_ = rounded;
      return;
    }
  }
#endif
  // Raw storage: no value is written (doubles need no construction).
  data_ = static_cast<double*>(::operator new(bytes, std::align_val_t{kCacheLine}));
}

bool block::grow_in_place(std::size_t count) noexcept {
  if (count <= count_) {
    count_ = count;
    return true;
  }
#if defined(__linux__)
  if (mapped_bytes_ == 0 || count > (SIZE_MAX - 2 * kHugePage) / sizeof(double)) return false;
  const std::size_t bytes = count * sizeof(double);
  if (bytes > mapped_bytes_) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Without MREMAP_MAYMOVE: the mapping is extended where it lies, or not at all.
    if (::mremap(data_, mapped_bytes_, rounded, 0) == MAP_FAILED) return false;
    (void)::madvise(reinterpret_cast<char*>(data_) + mapped_bytes_, rounded - mapped_bytes_,
                    MADV_HUGEPAGE);
    mapped_bytes_ = rounded;
  }
  count_ = count;
  return true;
#else
  return false;
#endif
}

block::block(std::span<const double> values) : block(values.size()) {
  if (!values.empty()) std::memcpy(data_, values.data(), values.size_bytes());
}

block::block(const block& other) : block(other.values()) {}

block& block::operator=(const block& other) {
  if (this == &other) return *this;
  if (count_ == other.count_) {
    // The same size: the storage this block has serves, and nothing can fail.
    if (count_ > 0) std::memcpy(data_, other.data_, count_ * sizeof(double));
    return *this;
  }
  block copy(other);
  *this = std::move(copy);
  return *this;
}

block::block(block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

block& block::operator=(block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    count_ = std::exchange(other.count_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

block::~block() { release(); }

void block::release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  if (mapped_bytes_ > 0) {
    ::munmap(data_, mapped_bytes_);
    data_ = nullptr;
    mapped_bytes_ = 0;
    return;
  }
#endif
  ::operator delete(data_, std::align_val_t{kCacheLine});
  data_ = nullptr;
}

}  // namespace gridspline::spline
