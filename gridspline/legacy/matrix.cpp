// MATRIX: matrix-to-grid transcription.
#include <cstddef>
#include <string>

#include <gridspline/records/records.h>
#include <gridspline/legacy/screening.h>

namespace gridspline::legacy {


namespace {

constexpr int kMatrixUnit = 1;  // matrix.dat
constexpr int kGridUnit = 2;    // grid.dat

// One matrix row. It is static, so a null value in a row's read leaves the value the row before
// had in that position.
double ROW[MAX_ROW];

}  // namespace

void MATRIX(const int& NCOL, const int& NROW) {
  // NCOL is taken once, before the first row. A row's read takes NCOL + 1 values, so the buffer
  // bounds NCOL; a negative NCOL gives no meaningful read and is refused the same way.
  const int ncol = NCOL;
  if (ncol < 0) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        "MATRIX: NCOL = " + std::to_string(ncol) + " is negative");
  }
  if (ncol > MAX_ROW - 1) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        "MATRIX: NCOL = " + std::to_string(ncol) + " needs " +
                            std::to_string(static_cast<long long>(ncol) + 1) +
                            " values per row; the row buffer holds " + std::to_string(MAX_ROW));
  }

  rec::open(kMatrixUnit, "matrix.dat", "OLD");
  rec::open(kGridUnit, "grid.dat", static_cast<int>(rec::OpenStatus::Unknown));
  const std::size_t count = static_cast<std::size_t>(ncol) + 1;
  for (int r = 1; r <= NROW; ++r) {
    // One read per row: it starts on a new line, runs over as many lines as it needs and skips
    // what is left of its last line. The last value is read and not written.
    rec::read_doubles(kMatrixUnit, ROW, count, rec::OnEof::Stop);
    for (int j = 0; j < ncol; ++j) rec::write_list(kGridUnit, {ROW[j]});
  }
  rec::close(kMatrixUnit);
  rec::close(kGridUnit);
}

}  // namespace gridspline::legacy
