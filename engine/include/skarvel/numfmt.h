#pragma once
// The one number formatter of the system: clips.json and ffmpeg filter graphs
// both write floats through format_float, so a value reads back bit-exact.
#include <cstdint>
#include <string>

namespace skarvel {

// Shortest decimal text that reads back to the same double, with ".0" on
// whole values (10.0, 6.667), exponent form outside [1e-4, 1e16) (1e-05,
// 1e+16). Non-finite values are written "NaN", "Infinity", "-Infinity".
std::string format_float(double value);

// Integers are written without a fraction.
std::string format_int(std::int64_t value);

// Seek positions and lengths on ffmpeg command lines: exactly three decimals
// (1.5 -> "1.500", 12.3456 -> "12.346").
std::string format_seconds3(double seconds);

// Times in cache file names: exactly two decimals whatever the locale, a
// half rounded away from zero (0.125 -> "0.13", 2.675 -> "2.67" since that
// double lies below the half).
std::string format_seconds2(double seconds);

}  // namespace skarvel
