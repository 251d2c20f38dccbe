// ERROR2D: spline-order selection and residual screening.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "grid/grid.h"
#include "records/records.h"
#include "screening/screening.h"
#include "spline/spline.h"

namespace screening {

int KXBEST = 0;
int KYBEST = 0;

namespace {

constexpr int kAcceptUnit = 1;  // valores.dat
constexpr int kRejectUnit = 2;  // valores_malos.dat, read first when OUTSIDE = 1

// Work tables; they live for the whole run, so a later call that measures fewer pairs still
// reports the spread an earlier call measured for its chosen pair.
float FIT[MAX_OBS];
float RES_MEAN[MAX_ORDER * MAX_ORDER];  // (KX, KY) at [(KX - 1) + (KY - 1) * MAX_ORDER]
float RES_STD[MAX_ORDER * MAX_ORDER];

std::size_t pair_index(int kx, int ky) {
  return static_cast<std::size_t>(kx - 1) + static_cast<std::size_t>(ky - 1) * MAX_ORDER;
}

// The interpolant now in VALOR_2D, of orders kx, ky, at observation i (from 0).
double fitted(int i, int kx, int ky, int nx, int ny) {
  return spline::DBS2VL(static_cast<double>(DATAXYZ.XOBS[i]), static_cast<double>(DATAXYZ.YOBS[i]),
                        kx, ky, grid::VALOR_2D.XKNOT, grid::VALOR_2D.YKNOT, nx, ny,
                        grid::VALOR_2D.BSCOEF);
}

void refuse(const std::string& why) {
  throw rec::RunAbort(rec::kCapacityStatus, "ERROR2D: " + why);
}

// Everything a call could overrun or cannot do is refused before any output.
void check_arguments(int nobs, int kxmax, int kymax) {
  if (kxmax > MAX_ORDER || kymax > MAX_ORDER) {
    refuse("orders up to KXMAX = " + std::to_string(kxmax) + ", KYMAX = " +
           std::to_string(kymax) + " exceed the largest order " + std::to_string(MAX_ORDER) +
           " the residual tables hold");
  }
  if (nobs > MAX_OBS) {
    refuse("NOBS = " + std::to_string(nobs) + " exceeds the " + std::to_string(MAX_OBS) +
           " observations DATAXYZ holds");
  }
  if ((kxmax < 2 || kymax < 2) && KXBEST == 0) {
    refuse("KXMAX = " + std::to_string(kxmax) + ", KYMAX = " + std::to_string(kymax) +
           " leave no order pair to measure, and no earlier call chose one");
  }
}

// Phase 1 for one pair: the mean and the spread of fitted minus observed.
void measure(int nx, int ny, int nobs, int kx, int ky) {
  grid::INTERPOL_2D(nx, ny, kx, ky);
  // The running sum is a single, rounded after every addition of a double residual taken from
  // the double fitted value; it must be accumulated in observation order.
  float sum = 0.0f;
  for (int i = 0; i < nobs; ++i) {
    const double v = fitted(i, kx, ky, nx, ny);
    FIT[i] = static_cast<float>(v);
    sum = static_cast<float>((v - static_cast<double>(DATAXYZ.ZOBS[i])) + static_cast<double>(sum));
  }
  // With no observation this is 0 / 0, a NaN, as it stands (a negative count is taken as none).
  const double count = static_cast<double>(nobs);
  const double q = static_cast<double>(sum) / count;
  RES_MEAN[pair_index(kx, ky)] = static_cast<float>(q);
  // The spread is taken about the unrounded mean q, from the fitted values as singles.
  double s = 0.0;
  for (int i = 0; i < nobs; ++i) {
    const double d =
        (static_cast<double>(FIT[i]) - static_cast<double>(DATAXYZ.ZOBS[i])) - q;
    s += d * d;
  }
  RES_STD[pair_index(kx, ky)] = static_cast<float>(std::sqrt(s / count));
}

}  // namespace

void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX) {
  const int nobs = NOBS < 0 ? 0 : NOBS;
  check_arguments(nobs, KXMAX, KYMAX);

  // Phase 1: every pair, KX outer, KY inner.
  for (int kx = 2; kx <= KXMAX; ++kx) {
    for (int ky = 2; ky <= KYMAX; ++ky) measure(NX, NY, nobs, kx, ky);
  }

  // Phase 2: the smallest spread; "<=" hands a tie to the pair scanned later. A NaN spread
  // compares false and is never chosen.
  double best = 1e99;
  for (int kx = 2; kx <= KXMAX; ++kx) {
    for (int ky = 2; ky <= KYMAX; ++ky) {
      const double spread = static_cast<double>(RES_STD[pair_index(kx, ky)]);
      if (spread <= best) {
        best = spread;
        KXBEST = kx;
        KYBEST = ky;
      }
    }
  }
  // KXBEST is 0 only when no pair was ever chosen (every spread of this call a NaN and no
  // earlier choice); there is no table entry for orders 0 and nothing to rebuild.
  const bool chosen = KXBEST != 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float mean = chosen ? RES_MEAN[pair_index(KXBEST, KYBEST)] : nan;
  const float spread = chosen ? RES_STD[pair_index(KXBEST, KYBEST)] : nan;

  // Phase 3.
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Order in the X-direction=", std::int32_t{KXBEST}});
  rec::write_list(rec::kConsoleUnit, {"Order in the Y-direction=", std::int32_t{KYBEST}});
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Mean =", mean});
  rec::write_list(rec::kConsoleUnit, {"St. D. =", spread});
  rec::write_list(rec::kConsoleUnit, {" "});
  rec::write_list(rec::kConsoleUnit, {""});

  // Phase 4: VALOR_2D holds the chosen interpolant from here on.
  if (chosen) grid::INTERPOL_2D(NX, NY, KXBEST, KYBEST);

  // Phase 5.
  rec::open(kAcceptUnit, "valores.dat", static_cast<int>(rec::OpenStatus::Unknown));
  if (OUTSIDE == 1) {
    // The out-of-window records of DATA go first, read and written again free-form: a record
    // with more values passes on its first three, one cut short by the end of file is dropped.
    rec::open(kRejectUnit, "valores_malos.dat", "OLD");
    float lon = 0.0f;
    float lat = 0.0f;
    float value = 0.0f;
    while (rec::read_list(kRejectUnit, {lon, lat, value}, rec::OnEof::Return) ==
           rec::ReadResult::Done) {
      rec::write_list(kAcceptUnit, {lon, lat, value});
    }
    rec::close(kRejectUnit);
  }
  rec::open(kRejectUnit, "valores_malos.dat", static_cast<int>(rec::OpenStatus::Unknown));
  std::int32_t rejected = 0;
  for (int i = 0; i < nobs; ++i) {
    const double v = fitted(i, KXBEST, KYBEST, NX, NY);
    const float x = DATAXYZ.XOBS[i];
    const float y = DATAXYZ.YOBS[i];
    const float z = DATAXYZ.ZOBS[i];
    // Strictly below the tolerance: a residual equal to it is rejected.
    if (std::fabs(v - static_cast<double>(z)) < static_cast<double>(TOL)) {
      rec::write_list(kAcceptUnit, {x, y, z});
    } else {
      ++rejected;
      rec::write_list(kRejectUnit, {x, y, z, static_cast<float>(v)});
    }
  }
  rec::close(kAcceptUnit);
  rec::close(kRejectUnit);

  // Phase 6.
  rec::write_list(rec::kConsoleUnit, {""});
  rec::write_list(rec::kConsoleUnit, {"Data points deleted  =", rejected});
  rec::write_list(rec::kConsoleUnit, {""});
}

}  // namespace screening
