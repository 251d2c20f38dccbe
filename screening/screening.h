// Screening routines for scattered observations: the observation loader and window filter
// (DATA), the spline-order selection with the residual split (ERROR2D) and the matrix-to-grid
// transcription (MATRIX). A program calls INICIO (grid/grid.h), then DATA, then ERROR2D with the
// NOBS and OUTSIDE that DATA returned; MATRIX stands alone.
#pragma once

#include <string_view>

namespace screening {

inline constexpr int MAX_OBS = 250000;
inline constexpr int MAX_ORDER = 10;
inline constexpr int MAX_ROW = 100000;  // capacity of MATRIX's row buffer (NCOL + 1 values)

// Observations kept by DATA, in file order; static, zero-filled at start.
struct DataXYZ {
  float XOBS[MAX_OBS];  // longitude
  float YOBS[MAX_OBS];  // latitude
  float ZOBS[MAX_OBS];  // observed value
};
extern DataXYZ DATAXYZ;

// Reads observations (longitude, latitude, value as singles) from OBSFILE, keeps those strictly
// inside the grid window in DATAXYZ, writes the others to valores_malos.dat and reports seven
// console records. OBSFILE is a name field of at most 100 characters (trailing blanks dropped);
// a longer one ends the run with a clear message, as do more than MAX_OBS kept observations.
void DATA(const int& NX, const int& NY, const double& LAT0, const double& LON0, const double& STEP,
          std::string_view OBSFILE, int& NOBS, int& OUTSIDE);

// Measures every order pair (2..KXMAX) x (2..KYMAX), chooses the pair with the smallest residual
// spread (ties to the later pair), reports it, rebuilds VALOR_2D with it and splits the
// observations into valores.dat (accepted, |residual| < TOL) and valores_malos.dat (rejected).
void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX);

// The pair ERROR2D chose last: 0 at the start of the run, changed only when a pair is chosen.
extern int KXBEST;
extern int KYBEST;

// Transcribes NROW rows of NCOL + 1 numbers from matrix.dat into NROW x NCOL one-value records
// of grid.dat (the last number of each row is read and not written).
void MATRIX(const int& NCOL, const int& NROW);

}  // namespace screening
