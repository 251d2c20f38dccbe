// Units: the table of connections, opening by name and status, closing, writing records and the
// truncate-on-write mark. A table is the only owner of its units' file descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/records/detail/published_units.h>
#include <gridspline/records/detail/record_reader.h>
#include <gridspline/records/records.h>

namespace gridspline::rec::detail {

// Closes the descriptor it owns on destruction; the console's descriptor is borrowed.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  void own(int fd, SystemCalls& calls) noexcept {
    reset();
    fd_ = fd;
    owned_ = true;
    calls_ = &calls;
  }
  void borrow(int fd) noexcept {
    reset();
    fd_ = fd;
    owned_ = false;
  }
  // Closes an owned descriptor; returns close's result (0 when there was nothing to close).
  int close() noexcept;
  void reset() noexcept { (void)close(); }
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  SystemCalls* calls_ = nullptr;
};

// What a unit's file was when it was opened, to tell afterwards whether it changed under the
// run or is the same file as another unit's.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;  // modification time, nanoseconds since the epoch
  bool regular = false;
};

struct Unit {
  bool connected = false;
  int number = 0;
  std::string path;  // full path name; what stop messages show
  std::string name;  // the name as opened (relative names against the current directory)
  FileHandle file;
  SystemCalls* calls = nullptr;
  FileIdentity identity;
  bool input = false;           // opened "OLD": read only, checked for changes at close
  bool read_only = false;       // opened for reading only: a write is stop 47
  bool unwritable_output = false;  // "UNKNOWN" but read-only: closing it unwritten is stop 47
  bool written = false;         // a record was written since the open
  long long whole_end = -1;     // a regular file: where the last whole record ends (-1 unknown)
  long long records = 0;        // records handed to reads since the open, comments included
  bool comments = false;        // records beginning with '#' are skipped
  bool whole_records = false;   // a statement leaving values on its last record is noted
  long long crowded = 0;        // the first record so left (whole_records), 0 if none
  RecordReader reader;
  std::string out;  // the record being written, with its CR LF
};

// The files of one run of a table (since its last close_all): which were read as inputs and
// which written as outputs, by device and inode. A file read as an input may be written later
// only under the name it was read by (a routine that reads its own file back and rewrites it),
// never through another name, a link, that makes it look like a different file.
struct RunFiles {
  struct File {
    unsigned long long device;
    unsigned long long inode;
    bool output;
    std::string path;  // the full path it was first opened by
  };
  std::vector<File> files;
  bool inputs_protected = false;  // no input may be rewritten, not even by its own name
};

// What the layer's routines need of a table besides its public operations.
struct TableAccess {
  static Unit* units(const UnitTable& t) noexcept { return t.units_; }
  static SystemCalls* calls(const UnitTable& t) noexcept { return t.calls_; }
  static RunFiles* files(const UnitTable& t) noexcept { return t.files_; }
  static bool published(const UnitTable& t) noexcept { return t.published_; }
};

// Connects unit 6 to standard output on first use (its writes through `calls`, nullptr for the
// operating system's); any other unit that is not open is the open-failure stop (the callers
// always open before use).
Unit& connect_on_first_use(Unit* units, SystemCalls* calls, int unit);
// Raises the stop for a failed record read (39, or 22 when memory ran out).
[[noreturn]] void record_failure(const Unit& u, RecordReader::Result result);

// The default table's units, in static storage. The free functions reach them directly, not
// through the table object: the grid loader makes hundreds of thousands of reads through them.
// Hidden, so that position-independent code addresses them without the global offset table.
[[gnu::visibility("hidden")]] extern Unit g_default_units[kUnitSlots];

// The connected unit `unit` of a table's `units`: finding it costs one comparison. `calls` are
// the table's system calls (nullptr: the operating system's, as for the default table).
inline Unit& unit_for_io(Unit* units, SystemCalls* calls, int unit) {
  if (static_cast<unsigned>(unit) < static_cast<unsigned>(kUnitSlots) && units[unit].connected) {
    return units[unit];
  }
  return connect_on_first_use(units, calls, unit);
}

// A record the unit's reads pass over, under its rules.
inline bool is_comment(const Unit& u, std::string_view record) noexcept {
  return u.comments && !record.empty() && record.front() == '#';
}

// The next record of the unit (comments skipped); false at end of file.
inline bool next_record(Unit& u, std::string_view& record) {
  for (;;) {
    const RecordReader::Result result = u.reader.next(*u.calls, u.file.get(), record, nullptr);
    if (result == RecordReader::Result::Record) {
      ++u.records;
      if (is_comment(u, record)) continue;
      return true;
    }
    if (result == RecordReader::Result::EndOfFile) return false;
    record_failure(u, result);
  }
}

// The same, with the check `make_check()` returns looking at a record that outgrows the buffer
// before the buffer grows (see RecordReader::next).
template <class MakeCheck>
inline bool next_record(Unit& u, std::string_view& record, const MakeCheck& make_check) {
  for (;;) {
    const RecordReader::Result result =
        u.reader.next_checked(*u.calls, u.file.get(), record, make_check);
    if (result == RecordReader::Result::Record) {
      ++u.records;
      if (is_comment(u, record)) continue;
      return true;
    }
    if (result == RecordReader::Result::EndOfFile) return false;
    record_failure(u, result);
  }
}

// The name as the open statement takes it: leading blanks skipped, trailing blanks and NULs
// dropped, at most 256 characters.
std::string_view trim_name(std::string_view name);

// Full path of a trimmed name against the current directory, for messages: "." and ".."
// components are removed lexically, symbolic links are not followed. When the current directory
// has been removed, its last path (as the kernel remembers it) stands in; when even that is
// unknown, the name itself.
std::string full_path(std::string_view name);

inline constexpr std::size_t kMaxPath = 256;
inline constexpr const char* kConsolePath = "/dev/stdout";
inline constexpr const char* kStandardInputPath = "/dev/stdin";

}  // namespace gridspline::rec::detail
