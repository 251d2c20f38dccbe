// The error hook of the reference LAPACK and BLAS.
//
// A LAPACK or BLAS routine that refuses an argument calls XERBLA and then returns with INFO set
// to minus the argument's position. The reference XERBLA writes a line to standard output and
// stops the process: a library must do neither, and that Fortran WRITE and STOP are the only
// reason the archives would need the Fortran run-time library (whose static archive cannot go
// into a shared object). This definition is linked ahead of the archives' own and returns, so
// the refusal reaches the caller through INFO, where the kernel checks it.
#include <cstddef>

extern "C" void xerbla_(const char* /*name*/, const int* /*position*/,
                        std::size_t /*name_length*/) noexcept {}
