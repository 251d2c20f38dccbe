// gridspline._core: the compiled half of the Python package gridspline (the other half, in
// python/gridspline/, broadcasts arrays, pickles models and holds the Dask and plot helpers).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/grid/geometry.h>
#include "python/src/binding.h"
#include <gridspline/records/records.h>

namespace gridspline::python {

namespace {

// The text of a message without its blank records, one line per record.
std::string message_text(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& r : records) {
    if (r.find_first_not_of(' ') == std::string::npos) continue;
    if (!text.empty()) text += '\n';
    text += r;
  }
  return text;
}

bool is_error_kind(int kind) { return kind == 4 || kind == 5; }

py::object errors_attr(const char* name) {
  return py::module_::import("gridspline.errors").attr(name);
}

}  // namespace

void message_log::report(spline::build_status status) const {
  const py::object warning = errors_attr("KernelWarning");
  // The warnings before the condition, in order; then the condition with its traceback.
  kernel_failure failure;
  bool failed = false;
  for (const spline::message& m : messages) {
    if (!failed && is_error_kind(m.kind)) {
      failure.first = m;
      failed = true;
    }
    if (failed) {
      failure.records.insert(failure.records.end(), m.records.begin(), m.records.end());
    } else {
      const std::string text = message_text(m.records);
      if (PyErr_WarnEx(warning.ptr(), text.c_str(), 2) < 0) throw py::error_already_set();
    }
  }
  if (status == spline::build_status::error) throw failure;
}

spline::thread_pool& module_pool() {
  // Never destroyed: workers idle at the interpreter's exit are ended with the process, and no
  // call still under way on another thread finds its pool gone.
  static std::mutex made;
  static spline::thread_pool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(made);
  if (pool == nullptr || owner != getpid()) {
    // A forked child inherits the parent's pool without its threads: it gets one of its own,
    // leaving the parent's copy untouched (its lock may have been held when the fork came).
    pool = new spline::thread_pool(0);
    owner = getpid();
  }
  return *pool;
}

namespace {

// The identity of Python's main thread, where its signal handlers run.
unsigned long main_thread_ident = 0;

}  // namespace

signal_watch::signal_watch()
    : watching_(main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident),
      caller_(std::this_thread::get_id()),
      next_(std::chrono::steady_clock::now() + kInterval) {}

signal_watch::~signal_watch() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(trace_);
}

bool signal_watch::run_handlers() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &trace_);
#endif
    stopped_.store(true, std::memory_order_relaxed);
  }
  return stopped();
}

bool signal_watch::stop() {
  if (stopped()) return true;
  if (!watching_ || std::this_thread::get_id() != caller_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  next_ = now + kInterval;
  return run_handlers();
}

bool signal_watch::stop_now() {
  if (stopped()) return true;
  if (!watching_ || std::this_thread::get_id() != caller_) return false;
  next_ = std::chrono::steady_clock::now() + kInterval;
  return run_handlers();
}

void signal_watch::raise_if_stopped() {
  if (!stopped()) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value_);
#else
  PyErr_Restore(type_, value_, trace_);
#endif
  type_ = value_ = trace_ = nullptr;
  throw py::error_already_set();
}

void parallel_for(std::size_t n, int threads, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  module_pool().for_each_slice(n, grain, body, threads > 0 ? static_cast<unsigned>(threads) : 0);
}

std::string number_text(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string text(buf, r.ptr);
  // As Python shows a float: a whole number keeps a decimal point.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

void check_nodes(const darray& values) {
  const std::size_t nx = static_cast<std::size_t>(values.shape(1));
  const std::size_t n = static_cast<std::size_t>(values.size());
  const double* v = values.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isfinite(v[k])) [[likely]] continue;
    throw std::invalid_argument("node (row " + std::to_string(k / nx) + ", column " +
                                std::to_string(k % nx) + ") is " + number_text(v[k]) +
                                ": node values must be finite");
  }
}

std::size_t common_length(const darray& a, const darray& b) {
  if (a.ndim() != 1 || b.ndim() != 1 || a.shape(0) != b.shape(0)) {
    throw std::invalid_argument("latitudes and longitudes must be 1-D arrays of one length");
  }
  return static_cast<std::size_t>(a.shape(0));
}

namespace {

// A longitude step equal to the latitude's is no second step: such a geometry is the one of a
// single step, equal to it and hashed alike.
grid::geometry make_geometry(int nx, int ny, double lat0, double lon0, double step,
                             std::optional<double> lon_step) {
  if (lon_step && *lon_step == step) lon_step.reset();
  grid::geometry g{nx, ny, lat0, lon0, step, lon_step};
  g.validate();
  return g;
}

py::tuple geometry_state(const grid::geometry& g) {
  return py::make_tuple(g.nx, g.ny, g.lat0, g.lon0, g.dlat(), g.dlon());
}

py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

void bind_geometry(py::module_& m) {
  py::class_<grid::geometry>(m, "Geometry", R"doc(
A regular latitude/longitude grid: nx nodes along longitude from lon0, ny along latitude from
lat0, spaced by lat_step and lon_step degrees. ``step`` sets both; ``lon_step``, when given,
the longitude's apart. Node (i, j) lies at (lat0 + j * lat_step, lon0 + i * lon_step), i and j
from 0. Geometry.legacy() is grideval's grid.)doc")
      .def(py::init(&make_geometry), py::arg("nx"), py::arg("ny"), py::arg("lat0"),
           py::arg("lon0"), py::arg("step") = grid::legacy_step,
           py::arg("lon_step") = py::none())
      .def_static("legacy", &grid::geometry::legacy,
                  "grideval's grid: 520 x 440 nodes from 37.0 N, 6.0 E, spaced by STEP.")
      .def_readonly("nx", &grid::geometry::nx)
      .def_readonly("ny", &grid::geometry::ny)
      .def_readonly("lat0", &grid::geometry::lat0)
      .def_readonly("lon0", &grid::geometry::lon0)
      .def_readonly("step", &grid::geometry::step,
                    "The latitude step, which is the longitude's too unless lon_step differs.")
      .def_property_readonly("lat_step", &grid::geometry::dlat, "Degrees between node rows.")
      .def_property_readonly("lon_step", &grid::geometry::dlon,
                             "Degrees between node columns.")
      .def("lon_nodes", [](const grid::geometry& g) { return to_array(g.lon_nodes()); },
           "Longitudes of the node columns, west to east.")
      .def("lat_nodes", [](const grid::geometry& g) { return to_array(g.lat_nodes()); },
           "Latitudes of the node rows, south to north.")
      .def(
          "window",
          [](const grid::geometry& g) {
            const grid::geometry::bounds b = g.window();
            return py::make_tuple(static_cast<double>(b.lat_lo), static_cast<double>(b.lat_hi),
                                  static_cast<double>(b.lon_lo), static_cast<double>(b.lon_hi));
          },
          "(lat_lo, lat_hi, lon_lo, lon_hi): the window bounds, singles widened to float.")
      .def("__eq__",
           [](const grid::geometry& a, const grid::geometry& b) {
             return a.nx == b.nx && a.ny == b.ny && a.lat0 == b.lat0 && a.lon0 == b.lon0 &&
                    a.dlat() == b.dlat() && a.dlon() == b.dlon();
           })
      .def("__hash__", [](const grid::geometry& g) { return py::hash(geometry_state(g)); })
      .def("__repr__",
           [](const grid::geometry& g) {
             if (g.dlon() == g.dlat()) {
               return py::str("Geometry(nx={}, ny={}, lat0={!r}, lon0={!r}, step={!r})")
                   .format(g.nx, g.ny, g.lat0, g.lon0, g.step);
             }
             return py::str("Geometry(nx={}, ny={}, lat0={!r}, lon0={!r}, step={!r}, "
                            "lon_step={!r})")
                 .format(g.nx, g.ny, g.lat0, g.lon0, g.dlat(), g.dlon());
           })
      // The state of a model pickled before the longitude had its own step has five entries.
      .def(py::pickle(&geometry_state, [](const py::tuple& t) {
        const double step = t[4].cast<double>();
        return make_geometry(t[0].cast<int>(), t[1].cast<int>(), t[2].cast<double>(),
                             t[3].cast<double>(), step,
                             t.size() > 5 ? t[5].cast<double>() : step);
      }));
}

// rec::Stop and kernel_failure become the Python classes of gridspline.errors, with their
// fields; the record layer's RunAbort (a capacity refused) a RuntimeError with its message.
void translate_exceptions() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const rec::Stop& s) {
      py::object stop = errors_attr("Stop")(s.number(), s.unit(), s.path(), s.message_line());
      PyErr_SetObject(stop.get_type().ptr(), stop.ptr());
    } catch (const kernel_failure& f) {
      py::object error = errors_attr("KernelError")(f.first.kind, f.first.code, f.records);
      PyErr_SetObject(error.get_type().ptr(), error.ptr());
    } catch (const rec::RunAbort& a) {
      PyErr_SetString(PyExc_RuntimeError, a.message().c_str());
    }
  });
}

}  // namespace

}  // namespace gridspline::python

PYBIND11_MODULE(_core, m) {
  namespace gs = gridspline::python;
  m.doc() = "The compiled core of gridspline; use the gridspline package.";
  m.attr("STEP") = gridspline::grid::legacy_step;
  m.attr("SENTINEL") = static_cast<double>(gridspline::driver::kSentinel);
  gs::translate_exceptions();
  gs::main_thread_ident =
      gs::py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  gs::bind_geometry(m);
  gs::bind_model(m);
  gs::bind_nd_model(m);
  gs::bind_files(m);
  gs::bind_grid_file(m);
  gs::bind_screen(m);
}
