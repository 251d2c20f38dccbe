// ERROR2D: spline-order selection and residual screening.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gridspline/legacy/grid.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/report.h>
#include <gridspline/screening/screen.h>
#include <gridspline/legacy/screening.h>
#include <gridspline/legacy/spline.h>
#include <gridspline/spline/thread_pool.h>

static_assert(FLT_EVAL_METHOD == 0, "single and double operations must round to their own type");

namespace gridspline::legacy {

// The routines adapt the screening core, whose names they use throughout.
using namespace gridspline::screening;

int KXBEST = 0;
int KYBEST = 0;

namespace {

constexpr int kAcceptUnit = 1;  // valores.dat
constexpr int kRejectUnit = 2;  // valores_malos.dat, read first when OUTSIDE = 1

// The residual tables; they live for the whole run, so a later call that measures fewer pairs
// still reports the spread an earlier call measured for its chosen pair.
float RES_MEAN[MAX_ORDER * MAX_ORDER];  // (KX, KY) at [(KX - 1) + (KY - 1) * MAX_ORDER]
float RES_STD[MAX_ORDER * MAX_ORDER];

std::size_t pair_index(int kx, int ky) {
  return static_cast<std::size_t>(kx - 1) + static_cast<std::size_t>(ky - 1) * MAX_ORDER;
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

// The interpolant VALOR_2D holds, as a value.
spline::tensor_spline valor_spline(int nx, int ny, int kx, int ky) {
  const legacy::Valor2D& v = legacy::VALOR_2D;
  return spline::tensor_spline::from_parts(
      kx, ky, std::vector<double>(v.XKNOT, v.XKNOT + nx + kx),
      std::vector<double>(v.YKNOT, v.YKNOT + ny + ky),
      std::vector<double>(v.BSCOEF, v.BSCOEF + static_cast<std::ptrdiff_t>(nx) * ny));
}

}  // namespace

void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX) {
  ERROR2D(NX, NY, NOBS, TOL, OUTSIDE, KXMAX, KYMAX, 1);
}

void ERROR2D(const int& NX, const int& NY, const int& NOBS, const float& TOL, const int& OUTSIDE,
             const int& KXMAX, const int& KYMAX, unsigned threads) {
  const int nobs = NOBS < 0 ? 0 : NOBS;
  check_arguments(nobs, KXMAX, KYMAX);

  // One pool for the whole call: the pairs are measured on it and the split's records laid out.
  spline::thread_pool pool(threads);

  // Phases 1 and 2 in the core, over the blocks; its messages are printed as they come. The
  // first pair's capacity check of INTERPOL_2D covers every pair (orders up to MAX_ORDER).
  const bool measuring = KXMAX >= 2 && KYMAX >= 2;
  const std::size_t n = static_cast<std::size_t>(nobs);
  const observation_view obs{std::span<const float>(DATAXYZ.XOBS, n),
                             std::span<const float>(DATAXYZ.YOBS, n),
                             std::span<const float>(DATAXYZ.ZOBS, n)};
  measurement m;
  if (measuring) {
    legacy::check_interpol_capacity(NX, NY, 2, 2);
    const node_arrays nodes{NX, legacy::DATA_2D.XDATA, NY, legacy::DATA_2D.YDATA,
                            legacy::DATA_2D.FDATA, legacy::MAX_NODES};
    try {
      m = measure(nodes, obs, KXMAX, KYMAX, legacy::print_on_console, pool);
    } catch (const build_failed&) {
      throw rec::RunAbort(rec::kKernelErrorStatus, "");
    }
    for (const pair_score& p : m.pairs) {
      RES_MEAN[pair_index(p.kx, p.ky)] = p.mean;
      RES_STD[pair_index(p.kx, p.ky)] = p.spread;
    }
    if (m.kx != 0) {
      KXBEST = m.kx;
      KYBEST = m.ky;
    }
  }
  // KXBEST is 0 only when no pair was ever chosen (every spread of this call a NaN and no
  // earlier choice); there is no table entry for orders 0 and nothing to rebuild.
  const bool chosen = KXBEST != 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float mean = chosen ? RES_MEAN[pair_index(KXBEST, KYBEST)] : nan;
  const float spread = chosen ? RES_STD[pair_index(KXBEST, KYBEST)] : nan;

  // Phase 3.
  unit_writer out(rec::default_units(), rec::kConsoleUnit, kAcceptUnit, kRejectUnit);
  report_choice(out, KXBEST, KYBEST, mean, spread);

  // Phase 4: VALOR_2D holds the chosen interpolant from here on. With no choice it holds the
  // last pair measured, as after building every pair into it; that build said its messages in
  // phase 1 already.
  if (chosen) {
    legacy::INTERPOL_2D(NX, NY, KXBEST, KYBEST);
  } else if (measuring) {
    legacy::interpolate_blocks(NX, NY, KXMAX, KYMAX, {});
  }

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
      write_observation(out, destination::accepted, lon, lat, value);
    }
    rec::close(kRejectUnit);
  }
  rec::open(kRejectUnit, "valores_malos.dat", static_cast<int>(rec::OpenStatus::Unknown));
  std::int32_t rejected = 0;
  if (nobs > 0) {
    if (!chosen) {
      // Orders 0: the kernel refuses them with its terminal error, which ends the run.
      legacy::DBS2VL(static_cast<double>(DATAXYZ.XOBS[0]), static_cast<double>(DATAXYZ.YOBS[0]),
                     0, 0, legacy::VALOR_2D.XKNOT, legacy::VALOR_2D.YKNOT, NX, NY,
                     legacy::VALOR_2D.BSCOEF);
    }
    const spline::tensor_spline s = valor_spline(NX, NY, KXBEST, KYBEST);
    // When this call chose the pair, its measurement has the fit of every observation (VALOR_2D
    // now holds the same spline); otherwise each is evaluated here. A point outside the range
    // has the kernel's value there, 0.0, and its range warning is said just before its record
    // is written (again, when the measurement said it too), as a plain loop over the points
    // would say it.
    const bool measured = m.kx != 0 && m.fitted.size() == n;
    std::vector<float> fitted(n);
    std::vector<unsigned char> accepted(n);
    std::vector<unsigned char> outside(n);
    spline::interval_hint hint;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(DATAXYZ.XOBS[i]);
      const double y = static_cast<double>(DATAXYZ.YOBS[i]);
      outside[i] = s.check(x, y) != spline::range::inside;
      const double v = outside[i] ? 0.0 : measured ? m.fitted[i] : s(x, y, hint);
      fitted[i] = static_cast<float>(v);
      accepted[i] = accepts(v, DATAXYZ.ZOBS[i], TOL) ? 1 : 0;
    }
    rejected = write_split(out, obs, fitted, accepted, &pool, outside, [&](std::size_t i) {
      fitted_value(s, DATAXYZ.XOBS[i], DATAXYZ.YOBS[i], hint, legacy::print_on_console);
    });
  }
  rec::close(kAcceptUnit);
  rec::close(kRejectUnit);

  // Phase 6.
  report_deleted(out, rejected);
}

}  // namespace gridspline::legacy
