// Floats in error messages: the shortest decimal text that reads back to the
// same value ("0.5", "-1", "1e-12", "1.4e-45"), with "NaN", "inf" and "-inf"
// for the values that have no digits. Pure; no state.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace zorbet {

namespace detail {
template <class F>
std::string shortest_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[48];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}
}  // namespace detail

inline std::string shortest_float(float value) { return detail::shortest_text(value); }
// The same for a double, to the double's own precision.
inline std::string shortest_float(double value) { return detail::shortest_text(value); }

}  // namespace zorbet
