#include <fenv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <gridspline/records/records.h>
#include <gridspline/runner/detail/interrupts.h>
#include <gridspline/runner/runner.h>

namespace gridspline::runner {

namespace {

void write_stderr(const std::string& text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_stderr(const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(2, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Memory ran out: nothing here may allocate, so the line and the listing's header are fixed
// text (the frames would need memory to be named).
int end_out_of_memory() noexcept {
  static constexpr char kText[] =
      "runerr: severe (41): insufficient virtual memory\n"
      "Image              PC        Routine            Line        Source             \n";
  write_stderr(kText, sizeof kText - 1);
  rec::close_all();
  return rec::kMemoryStop;
}

std::terminate_handler g_previous_terminate = nullptr;

// std::terminate with no exception in flight: the program never calls it so, but the C++
// runtime does when it cannot get memory for an exception it must throw (memory so short that
// even a std::bad_alloc cannot be made). That is the memory stop too; anything else goes on to
// the previous handler.
[[noreturn]] void on_terminate() noexcept {
  if (!std::current_exception()) _exit(end_out_of_memory());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

int end_at_stop(const rec::Stop& stop) noexcept {
  try {
    write_stderr(stop.message_line() + "\n" + stop.listing());
  } catch (const std::bad_alloc&) {
    // No memory to compose the message: the line alone, or at least its number.
    try {
      write_stderr(stop.message_line() + "\n");
    } catch (const std::bad_alloc&) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, "runerr: severe (%d)\n", stop.number());
      if (n > 0) write_stderr(line, static_cast<std::size_t>(n));
    }
  }
  rec::close_all();
  return stop.exit_status();
}

}  // namespace

int run_program(void (*body)(void*), void* context) {
  // Round to nearest, every exception masked: divisions by zero and invalid operations give
  // infinities and NaNs and the run goes on without a word.
  detail::connect_closed_standard_streams();
  std::fesetround(FE_TONEAREST);
  fedisableexcept(FE_ALL_EXCEPT);
  detail::ignore_delivery_signals();
  detail::install_interrupt_handlers();
  g_previous_terminate = std::set_terminate(on_terminate);
  try {
    body(context);
  } catch (const rec::Stop& stop) {
    return end_at_stop(stop);
  } catch (const rec::RunAbort& abort) {
    try {
      if (!abort.message().empty()) write_stderr(abort.message() + "\n");
    } catch (const std::bad_alloc&) {
      write_stderr(abort.message().data(), abort.message().size());
      write_stderr("\n", 1);
    }
    rec::close_all();
    return abort.exit_status();
  } catch (const std::bad_alloc&) {
    return end_out_of_memory();
  }
  rec::close_all();
  return 0;
}

}  // namespace gridspline::runner
