// The model: build from an array, rebuild from stored parts, evaluate points into values or
// into Output.dat records, answer a query file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/driver/query_loop.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/global.h>
#include <gridspline/grid/model.h>
#include "python/src/binding.h"
#include <gridspline/records/records.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/periodic.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::python {

namespace {

// Points evaluated between two looks for control-C (a fraction of a millisecond's work).
constexpr std::size_t kWatchBlock = 8192;

constexpr std::size_t kRecord = driver::kRecordLength + 2;  // with CR LF

// A model as the Python side holds it: the core's grid::model, immutable once made, so any
// number of threads may evaluate it at once. One restored from its parts (unpickled) is made
// from the stored spline by grid::model::from_spline, which gives the model build gives.
struct model_handle {
  grid::model built;

  const grid::geometry& geometry() const { return built.geom(); }
  const spline::tensor_spline& spline() const { return built.spline(); }
  const grid::geometry::bounds& window() const { return built.window(); }
  double value(double lat, double lon, spline::interval_hint& hint) const {
    return built.value(lat, lon, hint);
  }
};

// The spline's double values, NaN where the model does not answer, through the core's batch
// evaluation.
void values_into(const model_handle& h, const double* lat, const double* lon, double* out,
                 std::size_t n) {
  h.built.values(std::span(lat, n), std::span(lon, n), std::span(out, n));
}

inline void put_record(double lat, double lon, float value, char* out) {
  driver::format_record(lat, lon, value, out);
  out[driver::kRecordLength] = '\r';
  out[driver::kRecordLength + 1] = '\n';
}

// A NaN node is a hole under holes="mask", an infinity never is.
void check_masked_nodes(const darray& values) {
  const std::size_t nx = static_cast<std::size_t>(values.shape(1));
  const std::size_t n = static_cast<std::size_t>(values.size());
  const double* v = values.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isinf(v[k])) [[likely]] continue;
    throw std::invalid_argument("node (row " + std::to_string(k / nx) + ", column " +
                                std::to_string(k % nx) + ") is " + number_text(v[k]) +
                                ": node values must be finite or NaN for a hole");
  }
}

model_handle build_model(const darray& values, const grid::geometry& g, int kx, int ky,
                         const std::string& holes) {
  grid::hole_policy policy{};
  if (!grid::parse_hole_policy(holes, policy)) {
    throw std::invalid_argument("holes must be \"refuse\" or \"mask\", not \"" + holes + "\"");
  }
  g.validate();
  if (values.ndim() != 2 || values.shape(0) != g.ny || values.shape(1) != g.nx) {
    throw std::invalid_argument("values must have shape (ny, nx)");
  }
  if (policy == grid::hole_policy::refuse) {
    check_nodes(values);
  } else {
    check_masked_nodes(values);
  }
  model_handle h;
  message_log log;
  spline::build_status status;
  grid::hole_mask mask;
  {
    py::gil_scoped_release release;
    const std::span<const double> v(values.data(), static_cast<std::size_t>(values.size()));
    if (policy == grid::hole_policy::mask) mask = grid::hole_mask::of(g.nx, g.ny, v);
    // A geometry's longitude is geographic: the grid is global as the command line judges it
    // (a repeated last column dropped), and its longitudes wrap.
    grid::geometry built = g;
    // The values are copied, and the spline built, on the module's threads (the same bits on
    // any number): a large grid's fresh pages are taken by many threads, not one.
    spline::thread_pool& pool = module_pool();
    spline::block nodes(v.size());
    pool.for_each_slice(v.size(), std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
      std::copy(v.begin() + static_cast<std::ptrdiff_t>(begin),
                v.begin() + static_cast<std::ptrdiff_t>(end), nodes.data() + begin);
    });
    const bool periodic = grid::make_global(built, nodes, mask, kx);
    if (!mask.empty()) grid::fill_holes(built.nx, built.ny, nodes.values());
    status = periodic ? grid::model::build_periodic(built, std::move(nodes), kx, ky, log.sink(),
                                                    h.built, &pool)
                      : grid::model::build(built, std::move(nodes), kx, ky, log.sink(), h.built,
                                           &pool);
  }
  log.report(status);
  h.built = h.built.wrapping();
  if (!mask.empty()) h.built = h.built.with_holes(std::move(mask));
  return h;
}

// The hole flags of a model (1 for a hole, shape ny * nx), or None without holes.
py::object hole_flags(const model_handle& h) {
  const std::vector<std::uint8_t> f = h.built.holes().flags();
  if (f.empty()) return py::none();
  py::array_t<std::uint8_t> a(static_cast<py::ssize_t>(f.size()));
  std::memcpy(a.mutable_data(), f.data(), f.size());
  return a;
}

// The knots a build gives the nodes of one axis for order k; the build's own knots are the
// only ones a stored model can have come from.
void check_knots(const char* axis, const std::vector<double>& nodes, int k, const darray& got,
                 bool periodic = false) {
  const int n = static_cast<int>(nodes.size());
  std::vector<double> want(nodes.size() + static_cast<std::size_t>(std::max(k, 0)));
  if (k < 2 || k > n ||
      (!periodic &&
       spline::not_a_knot(n, nodes.data(), k, want.data(), [](const spline::message&) {}) ==
           spline::build_status::error)) {
    throw std::invalid_argument(std::string("order ") + std::to_string(k) + " along " + axis +
                                " does not fit " + std::to_string(n) + " nodes");
  }
  if (periodic) want = spline::periodic_knots(nodes, k, grid::full_turn);
  if (got.ndim() != 1 || static_cast<std::size_t>(got.size()) != want.size()) {
    throw std::invalid_argument(std::string("the ") + axis + " knots are not the " +
                                std::to_string(want.size()) + " knots of the geometry");
  }
  const double* t = got.data();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (t[i] == want[i]) continue;
    throw std::invalid_argument(std::string(axis) + " knot " + std::to_string(i) + " is " +
                                number_text(t[i]) + " where the geometry puts " +
                                number_text(want[i]));
  }
}

// A model from stored parts (an unpickled one): the knots are checked against those a build for
// this geometry and these orders gives, so that a stored model from another geometry, or one
// altered on its way, is refused instead of evaluated. The coefficients are taken as they are:
// a build from finite but huge nodes can give infinite ones.
model_handle model_from_parts(const grid::geometry& g, int kx, int ky, const darray& xknot,
                              const darray& yknot, const darray& coef, const py::object& holes,
                              bool pixel) {
  g.validate();
  // A global geometry's model is periodic in longitude: its knots are the circle's.
  const bool periodic = grid::covers_circle(g, kx);
  check_knots("longitude", periodic ? grid::circle_order(g).lon : g.lon_nodes(), kx, xknot,
              periodic);
  check_knots("latitude", g.lat_nodes(), ky, yknot);
  const std::size_t n = static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny);
  const std::size_t ncoef =
      periodic ? static_cast<std::size_t>(spline::periodic_coefficients(g.nx, kx)) *
                     static_cast<std::size_t>(g.ny)
               : n;
  if (coef.ndim() != 1 || static_cast<std::size_t>(coef.size()) != ncoef) {
    throw std::invalid_argument("the coefficients are not the geometry's " +
                                std::to_string(g.nx) + " x " + std::to_string(g.ny));
  }
  auto vec = [](const darray& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  model_handle h;
  spline::tensor_spline s =
      spline::tensor_spline::from_parts(kx, ky, vec(xknot), vec(yknot), vec(coef));
  h.built = periodic ? grid::model::from_periodic_spline(g, std::move(s))
                     : grid::model::from_spline(g, std::move(s));
  h.built = h.built.wrapping();
  if (!holes.is_none()) {
    const auto flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>(holes);
    if (flags.ndim() != 1 || static_cast<std::size_t>(flags.size()) != n) {
      throw std::invalid_argument("the hole flags are not the geometry's " +
                                  std::to_string(g.nx) + " x " + std::to_string(g.ny));
    }
    h.built = h.built.with_holes(grid::hole_mask::from_flags(
        g.nx, g.ny, std::span<const std::uint8_t>(flags.data(), n)));
  }
  if (pixel) h.built = h.built.pixel_registered();
  return h;
}

py::array_t<double> copy_of(std::span<const double> v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}

// body(begin, end) for the pieces [k * kPiece, (k + 1) * kPiece) of [0, n), each taken by
// whichever thread of the module's pool is free (up to `threads` of them, 0: all), the calling
// thread among them: a thread the system holds up delays only the piece it has, where a slice
// per thread would hold up the whole call. A piece's exception is rethrown in piece order.
constexpr std::size_t kPiece = 16384;

void for_each_piece(std::size_t n, int threads,
                    const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  if (pieces <= 1 || threads == 1) {
    if (n != 0) body(0, n);
    return;
  }
  std::vector<std::size_t> order(pieces);
  for (std::size_t k = 0; k < pieces; ++k) order[k] = k;
  spline::task_list tasks(
      module_pool(), std::move(order),
      [&](std::size_t k) { body(k * kPiece, std::min(n, (k + 1) * kPiece)); },
      threads > 0 ? static_cast<unsigned>(threads) : 0);
  tasks.wait_all();
}

py::array_t<double> evaluate(const model_handle& h, const darray& lat, const darray& lon,
                             int threads) {
  const std::size_t n = common_length(lat, lon);
  // Allocated, not written: each page is first touched by the thread that fills it.
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  const double* la = lat.data();
  const double* lo = lon.data();
  double* o = out.mutable_data();
  signal_watch watch;
  {
    py::gil_scoped_release release;
    for_each_piece(n, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end && !watch.stop(); b += kWatchBlock) {
        const std::size_t m = std::min(kWatchBlock, end - b);
        values_into(h, la + b, lo + b, o + b, m);
      }
    });
  }
  watch.raise_if_stopped();
  return out;
}

py::bytes records(const model_handle& h, const darray& lat, const darray& lon, int threads) {
  const std::size_t n = common_length(lat, lon);
  // Filled in place before anything else can see it.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(n * kRecord));
  if (raw == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(raw);
  char* out = PyBytes_AS_STRING(raw);
  const double* la = lat.data();
  const double* lo = lon.data();
  signal_watch watch;
  {
    py::gil_scoped_release release;
    for_each_piece(n, threads, [&](std::size_t begin, std::size_t end) {
      // The values of a block by the batch evaluation, then the block's records.
      constexpr std::size_t kBlock = 256;
      double v[kBlock];
      for (std::size_t b = begin; b < end && !watch.stop(); b += kBlock) {
        const std::size_t m = std::min(kBlock, end - b);
        h.built.values(std::span(la + b, m), std::span(lo + b, m), std::span(v, m));
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t i = b + j;
          put_record(la[i], lo[i], driver::record_value(h.built, la[i], lo[i], v[j]),
                     out + i * kRecord);
        }
      }
    });
  }
  watch.raise_if_stopped();
  return result;
}

// The system calls of evaluate_file's files, looking for control-C where the operating system's
// would wait: before each read of the queries (a FIFO or a terminal may have nothing to give for
// as long as its writer likes), in short waits for data, and when an open is interrupted (a FIFO
// waits for its writer). A call that a handler has stopped fails with ECANCELED, which ends the
// query loop with a read or open stop that evaluate_file replaces by the handler's exception.
class watched_calls final : public rec::SystemCalls {
 public:
  explicit watched_calls(signal_watch& watch) : watch_(watch) {}

  int open(const char* path, int flags, unsigned mode) noexcept override {
    for (;;) {
      const int fd = rec::operating_system().open(path, flags, mode);
      if (fd >= 0 || errno != EINTR) return fd;
      if (watch_.stop_now()) return cancelled();
    }
  }

  long read(int fd, void* buffer, std::size_t size) noexcept override {
    if (watch_.stop()) return cancelled();
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&p, 1, kWaitMs);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;  // a failed poll: read says why
      if (watch_.stop_now()) return cancelled();
    }
    return rec::operating_system().read(fd, buffer, size);
  }

 private:
  static constexpr int kWaitMs = 100;
  static int cancelled() noexcept {
    errno = ECANCELED;
    return -1;
  }
  signal_watch& watch_;
};

// grideval's query loop on a unit table of its own: Input.dat opened "OLD" on unit 1, Output.dat
// "UNKNOWN" on unit 2, through the program's own query loop, so the files, the records and the
// stops are those of the program. The records written before an interrupt stay in the output.
std::size_t evaluate_file(const model_handle& h, const std::string& input,
                          const std::string& output) {
  signal_watch watch;
  watched_calls calls(watch);
  std::size_t count = 0;
  try {
    py::gil_scoped_release release;
    // Private to this call: calls from several threads run side by side.
    rec::UnitTable units(calls);
    units.open(1, input, rec::OpenStatus::Old);
    units.open(2, output, rec::OpenStatus::Unknown);
    count = driver::answer_queries(h.built, driver::query_streams{units, 1, 2});
    units.close(1);
    units.close(2);
  } catch (const rec::Stop&) {
    if (!watch.stopped()) throw;  // the stop of a call that a handler cancelled is its exception
  }
  watch.raise_if_stopped();
  return count;
}

}  // namespace

void bind_model(py::module_& m) {
  py::class_<model_handle>(m, "ModelCore", "The compiled model; use gridspline.Model.")
      .def_property_readonly("geometry", [](const model_handle& h) { return h.geometry(); })
      .def_property_readonly("kx", [](const model_handle& h) { return h.spline().kx(); })
      .def_property_readonly("ky", [](const model_handle& h) { return h.spline().ky(); })
      .def_property_readonly("x_knots",
                             [](const model_handle& h) { return copy_of(h.spline().x_knots()); })
      .def_property_readonly("y_knots",
                             [](const model_handle& h) { return copy_of(h.spline().y_knots()); })
      .def_property_readonly(
          "coefficients", [](const model_handle& h) { return copy_of(h.spline().coefficients()); })
      .def_property_readonly("holes", &hole_flags)
      .def_property_readonly("periodic",
                             [](const model_handle& h) { return h.built.is_periodic(); })
      .def_property_readonly("is_pixel_registered",
                             [](const model_handle& h) { return h.built.is_pixel_registered(); })
      .def("pixel_registered",
           [](const model_handle& h) { return model_handle{h.built.pixel_registered()}; })
      .def("evaluate", &evaluate, py::arg("lat"), py::arg("lon"), py::arg("threads"))
      .def("records", &records, py::arg("lat"), py::arg("lon"), py::arg("threads"))
      .def("evaluate_file", &evaluate_file, py::arg("input_path"), py::arg("output_path"));
  m.def("build_model", &build_model, py::arg("values"), py::arg("geometry"), py::arg("kx"),
        py::arg("ky"), py::arg("holes") = "refuse");
  m.def("model_from_parts", &model_from_parts, py::arg("geometry"), py::arg("kx"),
        py::arg("ky"), py::arg("x_knots"), py::arg("y_knots"), py::arg("coefficients"),
        py::arg("holes") = py::none(), py::arg("pixel_registered") = false);
}

}  // namespace gridspline::python
