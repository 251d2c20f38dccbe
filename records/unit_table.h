// The unit table: the one owner of every open file. A unit is looked up by indexing an array,
// so the per-read cost of finding it is nil.
#pragma once

#include <string>
#include <string_view>

#include "records/record_reader.h"

namespace rec::detail {

inline constexpr int kMaxUnits = 100;     // units 0..99
inline constexpr std::size_t kMaxName = 256;
inline constexpr const char* kConsolePath = "/dev/stdout";

struct Unit {
  int number = -1;
  int fd = -1;
  bool console = false;        // unit 6 on standard output: fd 1 is not ours to close
  bool read_only = false;      // opened for reading only: a write is stop 47
  bool truncate_mark = false;  // a disk file: the first record written ends the file
  bool empty_on_close = false; // opened "UNKNOWN" read-write and no record written yet
  std::string path;
  RecordReader reader;
};

// The unit connected as `unit`, connecting unit 6 to the console on first use; nullptr when
// the unit is not connected.
Unit* connected(int unit);

// The same, raising the open-failure stop for a unit that is not connected.
Unit& connected_or_stop(int unit);

// The leading-blank, trailing-blank/NUL and length rules of a file name.
std::string_view trim_name(std::string_view name);
// The full path of a trimmed name: joined to the current directory when relative, "." and ".."
// components removed lexically (symbolic links are not resolved). Empty if the current
// directory cannot be found.
std::string full_path(std::string_view trimmed);

// The stop number for an errno reported by an open.
int open_stop_for_errno(int error) noexcept;

}  // namespace rec::detail
