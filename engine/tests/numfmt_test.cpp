/*
 * Pins the exact text of formatted numbers, one test for general floats, one for command lines and
 * one for cache names, so a changed digit shows up here.
 */
#include <gtest/gtest.h>

#include "skarvel/numfmt.h"

namespace {

TEST(NumberFormat, FloatsReadBackAndKeepAFraction) {
  // Whole numbers keep ".0" and negative zero its sign. Exponents start at 1e16 upward and below
  // 0.0001.
  const std::pair<double, const char*> cases[] = {
      {10.0, "10.0"},      {0.0, "0.0"},          {-0.0, "-0.0"},         {6.667, "6.667"},
      {-3.5, "-3.5"},      {0.1, "0.1"},          {1e-05, "1e-05"},       {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},  {123456.789, "123456.789"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
      {2.0 / 3.0, "0.6666666666666666"}, {30000.0 / 1001.0, "29.97002997002997"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(skarvel::format_float(value), text) << text;
}

TEST(NumberFormat, SecondsOnCommandLinesHaveThreeDecimals) {
  EXPECT_EQ(skarvel::format_seconds3(1.5), "1.500");
  EXPECT_EQ(skarvel::format_seconds3(12.3456), "12.346");
  EXPECT_EQ(skarvel::format_seconds3(0), "0.000");
  EXPECT_EQ(skarvel::format_int(60), "60");
}

TEST(NumberFormat, CacheNameSecondsHaveTwoDecimalsHalvesUp) {
  // 0.125 is stored exactly, so its half rounds away from zero, to 0.13 or -0.13. 2.675 is stored
  // slightly below its written value and therefore gives 2.67.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.00"},     {3.0, "3.00"},     {0.75, "0.75"},   {0.125, "0.13"}, {0.375, "0.38"},
      {0.625, "0.63"},   {2.675, "2.67"},   {1.005, "1.00"},  {0.995, "0.99"}, {12.3456, "12.35"},
      {1e-9, "0.00"},    {-0.125, "-0.13"}, {3600.5, "3600.50"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(skarvel::format_seconds2(value), text) << text;
}

}  // namespace
