// Bytes -> records. A record is the bytes up to a line feed; a carriage return just before it
// is dropped, a last line without a line feed is still a record, and a record of exactly one
// control-Z ends the file for good.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace rec::detail {

class RecordReader {
 public:
  enum class Status { Record, EndOfFile, ReadError, NoMemory };

  static constexpr std::size_t kInitialCapacity = 8192;

  RecordReader() = default;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Takes the next record from `fd` into `record` (valid until the next call or reset).
  Status next(int fd, std::string_view& record);

  // Bytes read from the file but not yet handed out as records.
  std::size_t pending() const noexcept { return end_ - begin_; }
  // Forgets every buffered byte and the end-of-file state (the file position moved).
  void reset() noexcept {
    begin_ = end_ = scanned_ = 0;
    at_eof_ = false;
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  bool grow();

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first byte of the next record
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from begin_ already known to hold no line feed
  bool at_eof_ = false;
};

}  // namespace rec::detail
