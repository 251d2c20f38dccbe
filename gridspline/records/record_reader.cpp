#include <gridspline/records/detail/record_reader.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace gridspline::rec::detail {

void RecordReader::release() noexcept {
  buffer_.reset();
  capacity_ = 0;
  discard();
}

bool RecordReader::grow() {
  if (capacity_ == 0) {
    try {
      buffer_.reset(new char[kInitialSize]);
    } catch (const std::bad_alloc&) {
      return false;
    }
    capacity_ = kInitialSize;
    return true;
  }
  // Room for the longest record and its line feed, never more.
  constexpr std::size_t kMaxBuffer = kMaxRecord + 1;
  if (capacity_ >= kMaxBuffer) return false;
  const std::size_t bigger = capacity_ > kMaxBuffer / 2 ? kMaxBuffer : capacity_ * 2;
  char* fresh = nullptr;
  try {
    fresh = new char[bigger];
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Only the unfinished record is kept: it has already been moved to the front.
  std::memcpy(fresh, buffer_.get(), end_);
  buffer_.reset(fresh);
  capacity_ = bigger;
  return true;
}

RecordReader::Result RecordReader::refill_and_next(SystemCalls& calls, int fd,
                                                   std::string_view& record,
                                                   const PartialCheck* check) {
  if (at_eof_) return Result::EndOfFile;
  for (;;) {
    Result r;
    if (split_buffered(record, r)) return r;
    // No LF in the buffered bytes: move the unfinished record to the front, make room, read on.
    if (pos_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (end_ == capacity_) {
      // The record fills the buffer: what it holds so far may already settle it.
      if (check != nullptr && end_ > 0) check->inspect(std::string_view(buffer_.get(), end_));
      if (!grow()) return Result::NoMemory;
    }
    const long got = calls.read(fd, buffer_.get() + end_, capacity_ - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Result::ReadError;
    }
    if (got == 0) {
      if (end_ == pos_) return Result::EndOfFile;
      // The last line ends without LF: it is a record all the same.
      const std::size_t begin = pos_;
      const std::size_t end = end_;
      pos_ = scanned_ = end_;
      return finish(begin, end, record);
    }
    end_ += static_cast<std::size_t>(got);
  }
}

}  // namespace gridspline::rec::detail
