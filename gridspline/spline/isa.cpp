// The run-time choice of instruction set, shared by every vectorised kernel.
#include <gridspline/spline/isa.h>

#include <cstdlib>
#include <cstring>

namespace gridspline::spline {

// Probes the CPU for each set, and default_isa() builds on those probes, widest first, before
// applying the environment's cap.
bool supported(isa i) noexcept {
  switch (i) {
    case isa::sse2: return true;
    case isa::avx2: return __builtin_cpu_supports("avx2");
    case isa::avx512: return __builtin_cpu_supports("avx512f");
  }
  // Reached only by a value that is no enumerator.
  return false;
}

isa default_isa() noexcept {
  isa best = supported(isa::avx512) ? isa::avx512 : supported(isa::avx2) ? isa::avx2 : isa::sse2;
  if (const char* cap = std::getenv("GRIDSPLINE_ISA")) {
    if (std::strcmp(cap, "sse2") == 0) best = isa::sse2;
    // Lowers only from avx512: where best is already sse2, "avx2" must not raise it. "avx512"
    // needs no test, being the ceiling.
    if (std::strcmp(cap, "avx2") == 0 && best == isa::avx512) best = isa::avx2;
  }
  return best;
}

const char* isa_name(isa i) noexcept {
  switch (i) {
    case isa::sse2: return "sse2";
    case isa::avx2: return "avx2";
    case isa::avx512: return "avx512";
  }
  return "?";
}

}  // namespace gridspline::spline
