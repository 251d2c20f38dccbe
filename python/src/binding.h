// The pieces of gridspline._core that its source files share: kernel messages turned into
// Python warnings and exceptions, and the split of a loop over points across threads.
//
// Every loop over points runs with the GIL released and touches no Python object; messages
// are collected while the GIL is released and reported once it is held again.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::python {

namespace py = pybind11;

// A flat, C-contiguous float64 array, converted if need be.
using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using farray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A fatal or terminal condition of the kernel, raised as gridspline.KernelError.
struct kernel_failure : std::exception {
  spline::message first;                // the condition itself
  std::vector<std::string> records;     // its records and those of its traceback
  const char* what() const noexcept override { return "spline kernel error"; }
};

// Collects the kernel's messages while the GIL is released.
struct message_log {
  std::vector<spline::message> messages;
  spline::message_sink sink() {
    return [this](const spline::message& m) { messages.push_back(m); };
  }
  // With the GIL held: each warning becomes a gridspline.KernelWarning (which may raise, under
  // a warnings filter of "error"); after a build that failed, throws kernel_failure.
  void report(spline::build_status status) const;
};

// Runs body(begin, end) over [0, n) in contiguous slices, on up to `threads` threads (0: every
// core), the calling thread taking the first slice. Slices below `grain` points are not worth
// a thread. The first exception thrown by a slice is rethrown after every thread has joined.
void parallel_for(std::size_t n, int threads, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// The flat data of a 1-D view of an array, after checking that two arrays have one length.
std::size_t common_length(const darray& a, const darray& b);

// Registration of each part of the module.
void bind_model(py::module_& m);
void bind_nd_model(py::module_& m);
void bind_files(py::module_& m);
void bind_screen(py::module_& m);

}  // namespace gridspline::python
