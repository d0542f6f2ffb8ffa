#include "lib.hpp"

#include <cstdlib>

namespace quorvane {

void run() { std::exit(0); }

}  // namespace quorvane
