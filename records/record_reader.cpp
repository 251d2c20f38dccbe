#include "records/record_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace rec::detail {

bool RecordReader::grow() {
  std::size_t wanted = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
  if (wanted < capacity_) return false;
  try {
    std::unique_ptr<char[]> bigger(new char[wanted]);
    if (end_ > begin_) std::memcpy(bigger.get(), buffer_.get() + begin_, end_ - begin_);
    buffer_ = std::move(bigger);
  } catch (const std::bad_alloc&) {
    return false;
  }
  end_ -= begin_;
  begin_ = 0;
  capacity_ = wanted;
  return true;
}

RecordReader::Status RecordReader::next(int fd, std::string_view& record) {
  if (at_eof_) return Status::EndOfFile;
  if (capacity_ == 0 && !grow()) return Status::NoMemory;
  for (;;) {
    // Only the bytes not searched yet are searched, so a record far longer than the buffer
    // still costs one pass over its bytes.
    char* base = buffer_.get();
    std::size_t from = begin_ + scanned_;
    char* lf = from < end_ ? static_cast<char*>(std::memchr(base + from, '\n', end_ - from))
                           : nullptr;
    std::size_t stop = 0;
    if (lf != nullptr) {
      stop = static_cast<std::size_t>(lf - base);
    } else {
      scanned_ = end_ - begin_;
      // Room for more: move the partial record to the front, or double the buffer.
      if (end_ == capacity_) {
        if (begin_ > 0) {
          std::memmove(base, base + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        } else if (!grow()) {
          return Status::NoMemory;
        }
        base = buffer_.get();
      }
      ssize_t n = ::read(fd, base + end_, capacity_ - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::ReadError;
      }
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        continue;
      }
      // End of the file: what is left, if anything, is the last record.
      if (end_ == begin_) {
        at_eof_ = true;
        return Status::EndOfFile;
      }
      stop = end_;
    }
    std::size_t length = stop - begin_;
    // A supplied line end counts like a read one, so a CR before either is dropped.
    if (length > 0 && base[stop - 1] == '\r') --length;
    record = std::string_view(base + begin_, length);
    begin_ = stop < end_ ? stop + 1 : stop;
    scanned_ = 0;
    if (record.size() == 1 && record[0] == '\x1a') {
      at_eof_ = true;
      return Status::EndOfFile;
    }
    return Status::Record;
  }
}

}  // namespace rec::detail
