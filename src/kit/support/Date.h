#pragma once

#include <compare>

namespace kestrova {

/// A point in time as the case files store it: seconds, with fraction, since
/// 2001-01-01 00:00:00 UTC. Kept as the stored double so that a date read
/// from a manifest is written back bit for bit.
struct Date {
  double secondsSinceReferenceDate = 0;

  /// Seconds from 1970-01-01 to 2001-01-01, both UTC.
  static constexpr double referenceDateInUnixSeconds = 978307200;

  /// The current time of the system clock.
  static Date now();
  static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceDateInUnixSeconds}; }
  double unixSeconds() const { return secondsSinceReferenceDate + referenceDateInUnixSeconds; }

  friend auto operator<=>(const Date &, const Date &) = default;
};

} // namespace kestrova
