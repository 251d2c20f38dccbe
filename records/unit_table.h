// Units: the table of connections, opening by name and status, closing, writing records and the
// truncate-on-write mark. A table is the only owner of its units' file descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "records/published_units.h"
#include "records/record_reader.h"
#include "records/records.h"

namespace rec::detail {

// Closes the descriptor it owns on destruction; the console's descriptor is borrowed.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void own(int fd) noexcept {
    reset();
    fd_ = fd;
    owned_ = true;
  }
  void borrow(int fd) noexcept {
    reset();
    fd_ = fd;
    owned_ = false;
  }
  void reset() noexcept;
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

struct Unit {
  bool connected = false;
  int number = 0;
  std::string path;  // full path name; what stop messages show
  FileHandle file;
  bool read_only = false;       // opened for reading only: a write is stop 47
  bool truncate_mark = false;   // a disk file: the first record written ends the file
  bool empty_at_close = false;  // opened "UNKNOWN" and no record written yet: closes empty
  RecordReader reader;
  std::string out;  // the record being written, with its CR LF
};

// What the layer's routines need of a table besides its public operations.
struct TableAccess {
  static Unit* units(const UnitTable& t) noexcept { return t.units_; }
  static bool published(const UnitTable& t) noexcept { return t.published_; }
};

// Connects unit 6 to standard output on first use; any other unit that is not open is the
// open-failure stop (the callers always open before use).
Unit& connect_on_first_use(Unit* units, int unit);
// Raises the stop for a failed record read (39, or 22 when memory ran out).
[[noreturn]] void record_failure(const Unit& u, RecordReader::Result result);

// The default table's units, in static storage. The free functions reach them directly, not
// through the table object: the grid loader makes hundreds of thousands of reads through them.
// Hidden, so that position-independent code addresses them without the global offset table.
[[gnu::visibility("hidden")]] extern Unit g_default_units[kUnitSlots];

// The connected unit `unit` of a table's `units`: finding it costs one comparison.
inline Unit& unit_for_io(Unit* units, int unit) {
  if (static_cast<unsigned>(unit) < static_cast<unsigned>(kUnitSlots) && units[unit].connected) {
    return units[unit];
  }
  return connect_on_first_use(units, unit);
}

// The next record of the unit; false at end of file.
inline bool next_record(Unit& u, std::string_view& record) {
  const RecordReader::Result result = u.reader.next(u.file.get(), record);
  if (result == RecordReader::Result::Record) return true;
  if (result == RecordReader::Result::EndOfFile) return false;
  record_failure(u, result);
}

// The name as the open statement takes it: leading blanks skipped, trailing blanks and NULs
// dropped, at most 256 characters.
std::string_view trim_name(std::string_view name);

// Full path of a trimmed name against the current directory: "." and ".." components are
// removed lexically, symbolic links are not followed. Empty if the current directory is unknown.
std::string full_path(std::string_view name);

inline constexpr std::size_t kMaxPath = 256;
inline constexpr const char* kConsolePath = "/dev/stdout";
inline constexpr const char* kStandardInputPath = "/dev/stdin";

}  // namespace rec::detail
