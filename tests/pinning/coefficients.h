// The coefficient digests of the pinning tests: one line per order pair.
#pragma once

#include <string>

namespace pinning {
std::string coefficient_digests();
}
