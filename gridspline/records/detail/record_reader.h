// Bytes -> records. A unit's reader keeps one growing buffer: records are split off in memory at
// each line feed, and the file is read in chunks as large as the free part of the buffer, so a
// file of many short records costs few system calls and a long record still fits, up to the
// record-length limit.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include <gridspline/records/records.h>

namespace gridspline::rec::detail {

// Looks at the beginning of a record that has outgrown the buffer, before the buffer grows for
// it: raises the stop the whole record must give when the bytes read so far settle it, so that
// an endless record of garbage fails at its first bad byte instead of after gigabytes.
class PartialCheck {
 public:
  virtual void inspect(std::string_view partial) const = 0;

 protected:
  ~PartialCheck() = default;
};

class RecordReader {
 public:
  static constexpr std::size_t kInitialSize = 8192;
  // The longest record read: 1 GiB before its line feed (a CR before the LF counts). A longer
  // one is the record-too-long stop however much memory there is, so an endless file of valid
  // text cannot take all the memory.
  static constexpr std::size_t kMaxRecord = std::size_t{1} << 30;

  enum class Result { Record, EndOfFile, ReadError, NoMemory };

  // The next record of `fd` in `record` (valid until the next call): the bytes up to the next
  // LF, without the LF and without a CR just before it; a last line without LF is a record too.
  // A record that is exactly one control-Z is end of file, and every later call says so again.
  // ReadError leaves errno as the operating system set it. NoMemory: the record is longer than
  // kMaxRecord, or memory for it could not be had. Each time the unfinished record fills the
  // buffer, `check` (if any) sees it first.
  Result next(SystemCalls& calls, int fd, std::string_view& record, const PartialCheck* check) {
    // The common case inline: the next LF is already in the buffer.
    Result r;
    if (split_buffered(record, r)) return r;
    return refill_and_next(calls, fd, record, check);
  }
  // The same with the check made by `make_check()` only when the file must be read, so the
  // common case costs nothing for it.
  template <class MakeCheck>
  Result next_checked(SystemCalls& calls, int fd, std::string_view& record,
                      const MakeCheck& make_check) {
    Result r;
    if (split_buffered(record, r)) return r;
    const auto check = make_check();
    return refill_and_next(calls, fd, record, &check);
  }

  // Bytes read from the file but not yet handed out (the file offset is that far ahead).
  std::size_t buffered() const noexcept { return end_ - pos_; }

  // For a caller that splits records itself: the buffer's first byte, and the bytes read from
  // the file that are not handed out yet (from the next record on). The bytes between the two
  // are earlier records', still readable.
  const char* buffer_start() const noexcept { return buffer_.get(); }
  std::string_view unread() const noexcept {
    return {buffer_.get() + pos_, end_ - pos_};
  }
  // Hands out the first n bytes of unread(), which the caller has read as whole records (n
  // ends just past a line feed).
  void consume(std::size_t n) noexcept {
    pos_ += n;
    if (scanned_ < pos_) scanned_ = pos_;
  }
  // Forgets the buffered bytes and any end-of-file mark (the unit is being repositioned).
  void discard() noexcept {
    pos_ = end_ = scanned_ = 0;
    at_eof_ = false;
  }
  // Gives the buffer's memory back.
  void release() noexcept;

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  // Splits off the next record if its LF is among the bytes already read; otherwise notes
  // that the buffered bytes hold no LF and returns false.
  bool split_buffered(std::string_view& record, Result& result) {
    if (scanned_ < end_) {
      char* base = buffer_.get();
      const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_);
      if (lf != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        const std::size_t begin = pos_;
        pos_ = scanned_ = at + 1;
        result = finish(begin, at, record);
        return true;
      }
      scanned_ = end_;
    }
    return false;
  }
  Result finish(std::size_t begin, std::size_t end, std::string_view& record) {
    const char* data = buffer_.get();
    if (end > begin && data[end - 1] == '\r') --end;
    record = std::string_view(data + begin, end - begin);
    // A lone control-Z is the old end-of-file mark of text files; nothing after it is read.
    if (record.size() == 1 && record[0] == '\x1a') {
      at_eof_ = true;
      scanned_ = end_ = pos_ = 0;
      return Result::EndOfFile;
    }
    return Result::Record;
  }
  Result refill_and_next(SystemCalls& calls, int fd, std::string_view& record,
                         const PartialCheck* check);
  bool grow();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;      // first byte of the next record
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes in [pos_, scanned_) are known to hold no LF
  bool at_eof_ = false;      // a control-Z record was met
};

}  // namespace gridspline::rec::detail
