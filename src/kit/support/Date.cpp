/*
 * Reads the system clock as fractional Unix seconds and shifts them to the reference date.
 */
#include "kit/support/Date.h"

#include <chrono>

namespace kestrova {

Date Date::now() {
  using namespace std::chrono;
  duration<double> sinceEpoch = system_clock::now().time_since_epoch();
  return fromUnixSeconds(sinceEpoch.count());
}

} // namespace kestrova
