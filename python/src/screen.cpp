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
#include <vector>

#include <gridspline/grid/geometry.h>
#include "python/src/binding.h"
#include <gridspline/records/detail/number_text.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/screen.h>
#include <gridspline/legacy/screening.h>

namespace gridspline::python {

namespace {

// One free-form write statement as the bytes it puts in a file or on the console.
void put_list(std::string& out, std::initializer_list<rec::WriteItem> items) {
  for (const std::string& r : rec::layout_list(std::span<const rec::WriteItem>(items))) {
    out += r;
    out += "\r\n";
  }
}

// gridscreen's loader writes each observation outside the window to valores_malos.dat, and the
// order search reads those records back as three singles before passing them on: the value
// that arrives in valores.dat is the one its seven-digit field reads back as. A field that no
// read could take (a NaN or an infinity, which no observation file can hold) passes on as is.
float through_field(float x) {
  std::string field = rec::format_single(x);
  const std::size_t first = field.find_first_not_of(' ');
  const std::size_t last = field.find_last_not_of(' ');
  if (first == std::string::npos) return x;
  float back = 0.0f;
  const auto r = rec::detail::parse_single(
      std::string_view(field).substr(first, last - first + 1), back);
  return r.status == rec::detail::NumberStatus::Ok ? back : x;
}

py::dict screen(const grid::geometry& g, const darray& values, const farray& lon,
                const farray& lat, const farray& value, float tol, int kxmax, int kymax) {
  g.validate();
  if (values.ndim() != 2 || values.shape(0) != g.ny || values.shape(1) != g.nx) {
    throw std::invalid_argument("values must have shape (ny, nx)");
  }
  const std::size_t n = static_cast<std::size_t>(lon.size());
  if (static_cast<std::size_t>(lat.size()) != n || static_cast<std::size_t>(value.size()) != n) {
    throw std::invalid_argument("lon, lat and value must have one length");
  }
  const float* x = lon.data();
  const float* y = lat.data();
  const float* z = value.data();
  const grid::geometry::bounds w = g.window();

  py::array_t<std::uint8_t> inside(static_cast<py::ssize_t>(n));
  py::array_t<std::uint8_t> accepted(static_cast<py::ssize_t>(n));
  py::array_t<float> fitted(static_cast<py::ssize_t>(n));
  std::uint8_t* in = inside.mutable_data();
  std::uint8_t* ok = accepted.mutable_data();
  float* fit = fitted.mutable_data();

  message_log log;
  screening::screen_result r;
  std::string report;
  std::string good;
  std::string bad;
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
    r = screening::screen(g, v, kept, tol, kxmax, kymax, log.sink());

    // The loader's report, then the search's.
    put_list(report, {" "});
    put_list(report, {"Data points in file =", static_cast<std::int32_t>(n)});
    put_list(report, {" "});
    put_list(report, {"Data window (lat. N):", w.lat_lo, w.lat_hi});
    put_list(report, {"Data window (long. E):", w.lon_lo, w.lon_hi});
    put_list(report, {" "});
    put_list(report, {"... data points in this window =", static_cast<std::int32_t>(nobs)});
    float mean = std::nanf("");
    float spread = std::nanf("");
    for (const screening::pair_score& p : r.pairs) {
      if (p.kx == r.kx && p.ky == r.ky) {
        mean = p.mean;
        spread = p.spread;
      }
    }
    put_list(report, {""});
    put_list(report, {"Order in the X-direction=", static_cast<std::int32_t>(r.kx)});
    put_list(report, {"Order in the Y-direction=", static_cast<std::int32_t>(r.ky)});
    put_list(report, {""});
    put_list(report, {"Mean =", mean});
    put_list(report, {"St. D. =", spread});
    put_list(report, {" "});
    put_list(report, {""});

    // valores.dat: the observations outside the window, passed on, then the accepted ones;
    // valores_malos.dat: the rejected ones with their fitted value.
    if (nobs != n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (in[i]) continue;
        put_list(good, {through_field(x[i]), through_field(y[i]), through_field(z[i])});
      }
    }
    // With no pair chosen (no spread was a number) nothing is judged: gridscreen ends at this
    // point with the kernel's error for orders 0, leaving what is written so far.
    for (std::size_t i = 0; i < n; ++i) {
      ok[i] = 0;
      fit[i] = std::nanf("");
    }
    if (r.kx != 0) {
      std::int32_t deleted = 0;
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!in[i]) continue;
        fit[i] = r.fitted[k];
        ok[i] = r.accepted[k];
        if (ok[i]) {
          put_list(good, {x[i], y[i], z[i]});
        } else {
          put_list(bad, {x[i], y[i], z[i], fit[i]});
          ++deleted;
        }
        ++k;
      }
      put_list(report, {""});
      put_list(report, {"Data points deleted  =", deleted});
      put_list(report, {""});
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
  d["report"] = report;
  d["valores"] = py::bytes(good);
  d["valores_malos"] = py::bytes(bad);
  return d;
}

}  // namespace

void bind_screen(py::module_& m) {
  m.attr("MAX_ORDER") = legacy::MAX_ORDER;
  m.def("screen", &screen, py::arg("geometry"), py::arg("values"), py::arg("lon"),
        py::arg("lat"), py::arg("value"), py::arg("tol"), py::arg("kxmax"), py::arg("kymax"));
}

}  // namespace gridspline::python
