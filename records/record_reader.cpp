#include "records/record_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace rec::detail {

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
  if (capacity_ > std::numeric_limits<std::size_t>::max() / 2) return false;
  const std::size_t bigger = capacity_ * 2;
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

RecordReader::Result RecordReader::refill_and_next(int fd, std::string_view& record) {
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
    if (end_ == capacity_ && !grow()) return Result::NoMemory;
    const ssize_t got = ::read(fd, buffer_.get() + end_, capacity_ - end_);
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

}  // namespace rec::detail
