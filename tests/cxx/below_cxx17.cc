// Compiled as C++14 by the test cxx_header_below_cxx17: mervane.hpp must
// stop with its own message rather than with errors from its body.
#include "mervane.hpp"
