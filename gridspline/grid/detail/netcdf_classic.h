// The layout of a netCDF-3 file (classic CDF\1, 64-bit offset CDF\2, 64-bit data CDF\5) read
// from its header alone, without the netCDF library: where the data of every variable begins
// and ends.
//
// The library reads a value past the end of a short file as zero or as a fill value, without a
// word, so a copy cut short would be read as a grid whose last rows are zeros. Comparing the
// file's size with the end of its last value catches that before the library is asked.
//
// The parse is bounded: it reads the header through a fixed window, never allocates by a count
// the file declares, and checks every length and offset against the file's size and against
// 64-bit overflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gridspline::grid {

// A variable as the header declares it.
struct classic_variable {
  std::string name;                   // empty when longer than any netCDF name
  int type = 0;                       // the classic type code (1 byte ... 6 double, 7-11 in CDF5)
  std::vector<std::uint64_t> shape;   // every dimension's length, the record dimension's 0
  bool record = false;                // along the record dimension: its values are interleaved
  std::uint64_t begin = 0;            // the file offset of its first value
};

struct classic_layout {
  int version = 0;                 // 1, 2 or 5 (the fourth byte of the signature)
  std::uint64_t header_end = 0;    // the first byte after the header
  std::uint64_t data_end = 0;      // the first byte after the last value of any variable
  std::uint64_t file_size = 0;
  std::uint64_t records = 0;       // records declared; `streaming` when the header says so
  bool streaming = false;          // numrecs is the "unknown" mark: records end where the file does
  std::vector<classic_variable> variables;  // in the header's order
};

// Reads the header of the netCDF-3 file open on `fd` (positioned anywhere; pread is used).
// Returns false with `why` set (words for the user, no file name) when the header is damaged or
// cut short, or when it declares data beyond 2^63 bytes.
bool read_classic_layout(int fd, classic_layout& layout, std::string& why);

}  // namespace gridspline::grid
