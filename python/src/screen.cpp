// Order screening on arrays: the window filter of gridscreen's loader, the core's order search,
// and the console report and the two files gridscreen would write, as text and bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gridspline/grid/geometry.h>
#include "python/src/binding.h"
#include <gridspline/records/records.h>
#include <gridspline/screening/report.h>
#include <gridspline/screening/screen.h>
#include <gridspline/spline/orders.h>
#include <gridspline/legacy/screening.h>

namespace gridspline::python {

namespace {

// gridscreen's checks of what it is given, on arrays: a tolerance by the screening's rule (the
// double given, rounded to single), and observations that a file could hold (finite numbers).
float checked_tolerance(double given) {
  const float tol = static_cast<float>(given);
  const std::string_view fault = screening::tolerance_fault(tol, screening::range_of(given));
  if (!fault.empty()) {
    throw std::invalid_argument("tol = " + number_text(given) + " " + std::string(fault));
  }
  return tol;
}

void check_observations(const float* x, const float* y, const float* z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<const char*, float> fields[] = {{"lon", x[i]}, {"lat", y[i]}, {"value", z[i]}};
    for (const auto& [name, v] : fields) {
      if (std::isfinite(v)) [[likely]] continue;
      throw std::invalid_argument("observation " + std::to_string(i) + " has " + name + " = " +
                                  number_text(v) + ": observations must be finite singles");
    }
  }
}

py::dict screen(const grid::geometry& g, const darray& values, const farray& lon,
                const farray& lat, const farray& value, double given_tol, int kxmax,
                int kymax) {
  g.validate();
  if (values.ndim() != 2 || values.shape(0) != g.ny || values.shape(1) != g.nx) {
    throw std::invalid_argument("values must have shape (ny, nx)");
  }
  check_nodes(values);
  const std::size_t n = static_cast<std::size_t>(lon.size());
  if (static_cast<std::size_t>(lat.size()) != n || static_cast<std::size_t>(value.size()) != n) {
    throw std::invalid_argument("lon, lat and value must have one length");
  }
  const float tol = checked_tolerance(given_tol);
  const float* x = lon.data();
  const float* y = lat.data();
  const float* z = value.data();
  check_observations(x, y, z, n);
  const grid::geometry::bounds w = g.window();

  py::array_t<std::uint8_t> inside(static_cast<py::ssize_t>(n));
  py::array_t<std::uint8_t> accepted(static_cast<py::ssize_t>(n));
  py::array_t<float> fitted(static_cast<py::ssize_t>(n));
  std::uint8_t* in = inside.mutable_data();
  std::uint8_t* ok = accepted.mutable_data();
  float* fit = fitted.mutable_data();

  message_log log;
  screening::screen_result r;
  screening::text_writer out;
  {
    py::gil_scoped_release release;
    screening::observation_set kept;
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = w.screening_contains(y[i], x[i]) ? 1 : 0;
      if (in[i]) {
        kept.lon.push_back(x[i]);
        kept.lat.push_back(y[i]);
        kept.value.push_back(z[i]);
      }
    }
    const std::size_t nobs = kept.lon.size();
    const std::span<const double> v(values.data(), static_cast<std::size_t>(values.size()));
    spline::thread_pool& pool = module_pool();
    r = screening::screen(g, v, kept, tol, kxmax, kymax, log.sink(), pool);

    // The loader's report, then the search's.
    screening::report_loading(out, static_cast<std::int32_t>(n), w,
                              static_cast<std::int32_t>(nobs));
    float mean = std::nanf("");
    float spread = std::nanf("");
    for (const screening::pair_score& p : r.pairs) {
      if (p.kx == r.kx && p.ky == r.ky) {
        mean = p.mean;
        spread = p.spread;
      }
    }
    screening::report_choice(out, r.kx, r.ky, mean, spread);

    // valores.dat: the observations outside the window, passed on, then the accepted ones;
    // valores_malos.dat: the rejected ones with their fitted value.
    if (nobs != n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (in[i]) continue;
        screening::write_observation(out, screening::destination::accepted,
                                     screening::passed_on(x[i]), screening::passed_on(y[i]),
                                     screening::passed_on(z[i]));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      ok[i] = 0;
      fit[i] = std::nanf("");
    }
    // With no pair chosen nothing is judged: gridscreen ends at this point with the kernel's
    // error for orders 0, leaving what is written so far, unless no observation was inside the
    // window, when there is nothing to judge and it reports none deleted.
    if (r.kx != 0) {
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!in[i]) continue;
        fit[i] = r.fitted[k];
        ok[i] = r.accepted[k];
        ++k;
      }
      const screening::observation_view judged{kept.lon, kept.lat, kept.value};
      const std::int32_t deleted =
          screening::write_split(out, judged, r.fitted, r.accepted, &pool);
      screening::report_deleted(out, deleted);
    } else if (nobs == 0) {
      screening::report_deleted(out, 0);
    }
  }
  bool failed = false;
  for (const spline::message& m : log.messages) failed = failed || m.kind == 4 || m.kind == 5;
  log.report(failed ? spline::build_status::error : spline::build_status::ok);

  std::vector<int> pkx, pky;
  std::vector<float> pmean, pspread;
  for (const screening::pair_score& p : r.pairs) {
    pkx.push_back(p.kx);
    pky.push_back(p.ky);
    pmean.push_back(p.mean);
    pspread.push_back(p.spread);
  }
  py::dict d;
  d["kx"] = r.kx;
  d["ky"] = r.ky;
  d["pair_kx"] = pkx;
  d["pair_ky"] = pky;
  d["pair_mean"] = py::array_t<float>(static_cast<py::ssize_t>(pmean.size()), pmean.data());
  d["pair_spread"] =
      py::array_t<float>(static_cast<py::ssize_t>(pspread.size()), pspread.data());
  d["inside"] = inside;
  d["accepted"] = accepted;
  d["fitted"] = fitted;
  d["report"] = out.console;
  d["valores"] = py::bytes(out.accepted);
  d["valores_malos"] = py::bytes(out.rejected);
  return d;
}

}  // namespace

void bind_screen(py::module_& m) {
  m.attr("MIN_ORDER") = spline::kMinOrder;
  m.attr("MAX_ORDER") = legacy::MAX_ORDER;
  m.def("screen", &screen, py::arg("geometry"), py::arg("values"), py::arg("lon"),
        py::arg("lat"), py::arg("value"), py::arg("tol"), py::arg("kxmax"), py::arg("kymax"));
}

}  // namespace gridspline::python
