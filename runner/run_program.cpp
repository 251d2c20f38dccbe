#include <fenv.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "records/records.h"
#include "runner/interrupts.h"
#include "runner/runner.h"

namespace runner {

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

int end_at_stop(const rec::Stop& stop) {
  write_stderr(stop.message_line() + "\n" + stop.listing());
  rec::close_all();
  return stop.exit_status();
}

}  // namespace

int run_program(void (*body)(void*), void* context) {
  // Round to nearest, every exception masked: divisions by zero and invalid operations give
  // infinities and NaNs and the run goes on without a word.
  std::fesetround(FE_TONEAREST);
  fedisableexcept(FE_ALL_EXCEPT);
  detail::install_interrupt_handlers();
  try {
    body(context);
  } catch (const rec::Stop& stop) {
    return end_at_stop(stop);
  } catch (const rec::RunAbort& abort) {
    if (!abort.message().empty()) write_stderr(abort.message() + "\n");
    rec::close_all();
    return abort.exit_status();
  } catch (const std::bad_alloc&) {
    return end_at_stop(rec::Stop(rec::kMemoryStop, 0, ""));
  }
  rec::close_all();
  return 0;
}

}  // namespace runner
