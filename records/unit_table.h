// Units: the table of connections, opening by name and status, closing, writing records and the
// truncate-on-write mark. The table is the only owner of the program's file descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "records/interrupts.h"
#include "records/record_reader.h"

namespace rec::detail {

// Closes the descriptor it owns on destruction; the console's descriptor is borrowed.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void own(int fd) noexcept { reset(); fd_ = fd; owned_ = true; }
  void borrow(int fd) noexcept { reset(); fd_ = fd; owned_ = false; }
  void reset() noexcept;
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

struct Unit {
  bool connected = false;
  int number = 0;
  std::string path;             // full path name; what stop messages show
  FileHandle file;
  bool read_only = false;       // opened for reading only: a write is stop 47
  bool truncate_mark = false;   // a disk file: the first record written ends the file
  bool empty_at_close = false;  // opened "UNKNOWN" and no record written yet: closes empty
  RecordReader reader;
  std::string out;              // the record being written, with its CR LF
};

// The table itself, indexed by unit number. Only this layer touches it; it is visible here so
// the per-statement lookup is an index, not a call.
extern std::array<Unit, kUnitSlots> g_units;

// The slow side of unit_for_io: unit 6 on first use, or the stop for a unit that is not open.
Unit& connect_for_io(int unit);

// The connected unit `unit`, connecting unit 6 to standard output on first use. A unit that is
// not open is the open-failure stop (the callers always open before use).
inline Unit& unit_for_io(int unit) {
  if (unit >= 0 && unit < kUnitSlots) {
    Unit& u = g_units[static_cast<std::size_t>(unit)];
    if (u.connected) return u;
  }
  return connect_for_io(unit);
}

// What a read that gave no record means: false at end of file; read failures are stops 39
// and 22.
bool no_record(Unit& u, RecordReader::Result result);

// The next record of the unit; false at end of file. Read failures are stops 39 and 22.
inline bool next_record(Unit& u, std::string_view& record) {
  const RecordReader::Result result = u.reader.next(u.file.get(), record);
  return result == RecordReader::Result::Record || no_record(u, result);
}

// The name as the open statement takes it: leading blanks skipped, trailing blanks and NULs
// dropped, at most 256 characters.
std::string_view trim_name(std::string_view name);

// Full path of a trimmed name against the current directory: "." and ".." components are
// removed lexically, symbolic links are not followed. Empty if the current directory is unknown.
std::string full_path(std::string_view name);

inline constexpr std::size_t kMaxPath = 256;
inline constexpr const char* kConsolePath = "/dev/stdout";

}  // namespace rec::detail
