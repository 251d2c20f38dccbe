// Prints the coefficient digests (from this program or from the shared object it links).
#include <cstdio>

#include "coefficients.h"

int main() {
  std::fputs(pinning::coefficient_digests().c_str(), stdout);
  return 0;
}
