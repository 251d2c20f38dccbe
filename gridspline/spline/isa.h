// The instruction sets the vectorised kernels (batch evaluation, the band solve) are compiled
// for, and the choice among them at run time. Every kernel gives the same bits on each set; the
// choice only decides how many points or right-hand sides share a vector.
#pragma once

namespace gridspline::spline {

enum class isa { sse2, avx2, avx512 };  // narrowest first

// Whether this CPU and its operating system can run the kernels of `i` (sse2: every x86-64).
bool supported(isa i) noexcept;

// The widest supported set. GRIDSPLINE_ISA=sse2|avx2|avx512 in the environment caps it, for
// comparing the kernels in whole runs; a value beyond the CPU, or any other value, is ignored.
// Read at each call.
isa default_isa() noexcept;

// "sse2", "avx2" or "avx512".
const char* isa_name(isa i) noexcept;

}  // namespace gridspline::spline
