// Screening routines for scattered observations: the observation loader and window filter
// (DATA), the spline-order selection with the residual split (ERROR2D) and the matrix-to-grid
// transcription (MATRIX). A program calls INICIO (grid/grid.h), then DATA, then ERROR2D with the
// NOBS and OUTSIDE that DATA returned; MATRIX stands alone.
//
// Files go through the record layer (records/records.h): unit 1 for the file being read (or
// valores.dat), unit 2 for the file being written, unit 6 for the console reports. Every routine
// opens its files at entry and closes them before it returns. A failed file operation ends the
// run with the layer's stop (rec::Stop); a fixed capacity that a call would exceed ends it with
// rec::RunAbort(rec::kCapacityStatus, message) before anything is overrun or any file touched.
#pragma once

#include <string_view>

#include <gridspline/spline/orders.h>

namespace gridspline::legacy {

inline constexpr int MAX_OBS = 250000;
inline constexpr int MAX_ORDER = spline::kMaxOrder;
inline constexpr int MAX_ROW = 100000;  // capacity of MATRIX's row buffer (NCOL + 1 values)
inline constexpr int OBSFILE_FIELD = 100;  // characters of DATA's observation file name field

// Observations kept by DATA, in file order; static, zero-filled at start.
struct DataXYZ {
  float XOBS[MAX_OBS];  // longitude
  float YOBS[MAX_OBS];  // latitude
  float ZOBS[MAX_OBS];  // observed value
};
extern DataXYZ DATAXYZ;

// Reads observations (longitude, latitude, value as singles, one free-form read each) from
// OBSFILE, keeps those strictly inside the grid window in DATAXYZ(1..NOBS), writes the others to
// valores_malos.dat (opened "UNKNOWN") and writes seven console records. The window runs from
// LAT0 to LAT0 + (NY - 1) * STEP and from LON0 to LON0 + (NX - 1) * STEP, each bound rounded to
// single; a point on a bound is outside. OUTSIDE is 1 when any complete observation was outside.
// An observation cut short by the end of the file is dropped. Entries of DATAXYZ beyond NOBS keep
// what they held.
// OBSFILE is the 100-character name field: trailing blanks (and NULs) are dropped, and a name
// that is still longer than 100 characters is refused (RunAbort) instead of being cut. More than MAX_OBS
// observations inside the window are refused (RunAbort) before the first one beyond is stored.
// Stops: 29 (no such file), the open stops for valores_malos.dat, 59 / 64 (malformed number).
void DATA(const int& NX, const int& NY, const double& LAT0, const double& LON0, const double& STEP,
          std::string_view OBSFILE, int& NOBS, int& OUTSIDE);

// Measures every order pair (2..KXMAX) x (2..KYMAX) against DATAXYZ(1..NOBS) (mean and standard
// deviation of fitted minus observed), chooses the pair with the smallest spread (ties go to the
// pair scanned later), reports it, rebuilds VALOR_2D with it and splits the observations into
// valores.dat (|residual| < TOL) and valores_malos.dat (rejected, with the fitted value). With
// OUTSIDE = 1 the records of the old valores_malos.dat are passed on to valores.dat first.
// Refused (RunAbort, nothing written): KXMAX or KYMAX above MAX_ORDER, NOBS above MAX_OBS, and
// KXMAX or KYMAX below 2 when no earlier call has chosen a pair (there is nothing to measure and
// no pair to rebuild with). With KXMAX or KYMAX below 2 after an earlier choice, the earlier pair
// is reported, rebuilt and used for the split.
// NOBS < 1 means no observations: every measured mean and spread is 0/0, a NaN, and the reports
// show NaN. A NaN spread never wins the choice, so the earlier pair (if any) stays chosen; with
// none, the report shows orders 0 and NaN, VALOR_2D is left as the last pair measured and the
// split has nothing to judge. (Should every spread be a NaN with observations present, say from
// a grid whose spline overflows, the split would evaluate with orders 0 and the spline kernel
// ends the run with its terminal error.)
void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX);
// The same, measuring the pairs on `threads` threads (0: the hardware's count), with the same
// files, reports and console output as the call above, which measures on the calling thread.
void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX, unsigned threads);

// The pair ERROR2D chose last: 0 at the start of the run, changed only when a pair is chosen.
extern int KXBEST;
extern int KYBEST;

// Transcribes NROW rows of NCOL + 1 numbers from matrix.dat into NROW x NCOL one-value records
// of grid.dat (the last number of each row is read and not written). Each row's read starts on a
// new line and may run over several lines. NROW <= 0 transcribes nothing (grid.dat is left
// empty). Refused (RunAbort, no file touched): NCOL < 0 and NCOL + 1 > MAX_ROW.
// Stops: 29 (no matrix.dat), 24 (matrix.dat ends early; records written so far stay), 59 / 64.
void MATRIX(const int& NCOL, const int& NROW);

}  // namespace gridspline::legacy
