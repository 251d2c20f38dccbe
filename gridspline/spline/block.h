// Storage for a large array of doubles that its owner writes before it reads any of it: the
// node values a grid file is loaded into, a spline's coefficients, the work storage of a build.
// Never zero-filled (every page is first touched by the writes themselves), aligned to a cache
// line.
//
// A block of a megabyte or more is mapped on its own, aligned to 2 MiB and marked for
// transparent huge pages where the system offers them: the first write then faults in one huge
// page where it would fault in hundreds of small ones. Where huge pages are off, or refused, the
// block is ordinary small pages; the contents and the results are the same either way.
#pragma once

#include <cstddef>
#include <span>

namespace gridspline::spline {

class block {  // a value: copyable, movable
 public:
  block() = default;
  // `count` doubles of unspecified value. Throws std::bad_alloc when the memory cannot be had
  // (or its size cannot be formed).
  explicit block(std::size_t count);
  // A copy of `values`.
  explicit block(std::span<const double> values);
  block(const block& other);
  block& operator=(const block& other);
  // A moved-from block is empty.
  block(block&& other) noexcept;
  block& operator=(block&& other) noexcept;
  ~block();

  double* data() noexcept { return data_; }
  const double* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::span<double> values() noexcept { return {data_, count_}; }
  std::span<const double> values() const noexcept { return {data_, count_}; }

  // Makes the block `count` doubles long without moving it, when its storage allows: a
  // mapping's own slack (it is whole huge pages) or the address space right after it. The
  // first size() values stay; the new ones are unspecified. False, the block unchanged, when
  // it cannot grow in place (the caller then copies into a larger block).
  bool grow_in_place(std::size_t count) noexcept;

 private:
  void release() noexcept;

  double* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_bytes_ = 0;  // nonzero: data_ is a mapping of that length
};

}  // namespace gridspline::spline
