// The pieces of gridspline._core that its source files share: kernel messages turned into
// Python warnings and exceptions, the split of a loop over points across threads, and the
// look for control-C during a long call.
//
// Every loop over points runs with the GIL released and touches no Python object; messages
// are collected while the GIL is released and reported once it is held again.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/tensor_spline.h>
#include <gridspline/spline/thread_pool.h>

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

// The module's thread pool, one thread per core, made on first use (and made again in a child
// process after a fork, which has none of its parent's workers). Calls from several Python
// threads share it; each call's own thread takes part in its work.
spline::thread_pool& module_pool();

// Control-C, or any signal with a Python handler, during a call that runs with the GIL
// released. Python runs signal handlers on its main thread only, and only with the GIL held, so
// a long call made from that thread looks in now and then: it takes the GIL for a moment and
// runs the pending handlers; when one raises (KeyboardInterrupt, say), every thread of the call
// stops at its next look and the call ends with that exception. A call from any other thread
// never stops: its signals are not its own to handle.
class signal_watch {
 public:
  signal_watch();  // with the GIL held
  ~signal_watch();
  signal_watch(const signal_watch&) = delete;
  signal_watch& operator=(const signal_watch&) = delete;

  // With the GIL released, between blocks of work, on any thread of the call: true once a
  // handler has raised. The calling thread runs the pending handlers when kInterval has passed
  // since it last did; the other threads only look at the verdict.
  bool stop();
  // The same without waiting for the interval (a wait for input that may last).
  bool stop_now();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // With the GIL held, once the work has ended: raises the handler's exception, if one raised.
  void raise_if_stopped();

  // Often enough that control-C feels immediate; rarely enough that taking the GIL, which may
  // wait for another Python thread to let it go, costs nothing worth measuring.
  static constexpr std::chrono::milliseconds kInterval{20};

 private:
  bool run_handlers();

  bool watching_;  // called on the main thread
  std::thread::id caller_;
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point next_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// Runs body(begin, end) over [0, n) in contiguous slices on up to `threads` threads of the
// module's pool (0 or more than its size: all of them), the calling thread among them. Slices
// below `grain` points are not worth a thread. A slice's exception is rethrown once the slices
// under way have ended (thread_pool::for_each_slice).
void parallel_for(std::size_t n, int threads, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Refuses node values (shape (ny, nx), as checked before) of which one is not finite, naming
// the first by its row (latitude) and column (longitude): no grid file can hold such a value,
// and one would make the whole spline NaN.
void check_nodes(const darray& values);

// The shortest text that reads back as x, as Python shows it ("1e-46", "-1.0", "nan"), for
// messages.
std::string number_text(double x);

// The flat data of a 1-D view of an array, after checking that two arrays have one length.
std::size_t common_length(const darray& a, const darray& b);

// Registration of each part of the module.
void bind_model(py::module_& m);
void bind_nd_model(py::module_& m);
void bind_files(py::module_& m);
void bind_grid_file(py::module_& m);
void bind_screen(py::module_& m);

}  // namespace gridspline::python
