#include "skarvel/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace skarvel {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0.0";
  std::string sci(buf, end);

  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);

  if (exponent < -4 || exponent >= 16) {
    // Exponent form with at least two exponent digits: 1e-05, 1.5e+16.
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string format_int(std::int64_t value) { return std::to_string(value); }

std::string format_seconds3(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

std::string format_seconds2(double seconds) {
  // to_chars rounds an exact half to even; an exact half at the third
  // decimal is an odd number of eighths, moved up one step so it rounds away.
  const double eighths = seconds * 8.0;
  if (std::isfinite(eighths) && std::floor(eighths) == eighths && std::fmod(eighths, 2.0) != 0.0) {
    seconds = std::nextafter(seconds, seconds > 0 ? HUGE_VAL : -HUGE_VAL);
  }
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
  if (ec != std::errc{}) return format_float(seconds);
  return std::string(buf, end);
}

}  // namespace skarvel
