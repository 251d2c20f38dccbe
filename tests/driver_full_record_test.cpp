// The full-precision record: exact text for chosen values, and a read-back of the same bits.
#include <gridspline/driver/full_record.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace gridspline;

namespace {

// Checks the record formatter in two ways: fixed cases compare exact text, and random doubles are
// parsed back and compared bit for bit. Both go through this helper, which takes the string's
// length from the formatter's return value, so no terminating null is needed.
std::string record(double lat, double lon, double value) {
  char out[driver::kFullRecordCapacity];
  return std::string(out, driver::format_full_record(lat, lon, value, out));
}

// The sign survives on zero and infinity but is dropped for NaN.
TEST(FullRecord, Texts) {
  const struct {
    double lat, lon, value;
    const char* text;
  } cases[] = {
      {45.5, 10.25, 1234.5678, "45.5 10.25 1234.5678\n"},
      {37.0, 6.0, -0.0, "37 6 -0\n"},
      {47.975, 18.975, std::nan(""), "47.975 18.975 nan\n"},
      {47.975, 18.975, -std::nan(""), "47.975 18.975 nan\n"},
      {0.1, -180.0, 1e-300, "0.1 -180 1e-300\n"},
      {40.0, 8.0, -HUGE_VAL, "40 8 -inf\n"},
      {40.0, 8.0, 100.0, "40 8 100\n"},  // the fixed record's value field cannot hold it
      {-9.9995, 1e22, 6.02214076e23, "-9.9995 1e+22 6.02214076e+23\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.lat, c.lon, c.value), c.text);
}

// The longest record is three 24-character numbers, two separators and a newline, 75 in all.
TEST(FullRecord, ReadsBackToTheSameDoubles) {
  std::mt19937_64 random(20240613);
  // 24 characters each, the longest a double takes.
  EXPECT_EQ(record(-2.2250738585072014e-308, -2.2250738585072014e-308, -1.7976931348623157e+308)
                .size(),
            3 * 24 + 3u);
  for (int k = 0; k < 100000; ++k) {
    double v[3];
    for (double& x : v) {
      // Raw bits reach subnormals and extreme exponents that a uniform range would hardly hit.
      std::uint64_t bits = random();
      std::memcpy(&x, &bits, sizeof x);
      // NaN text does not carry the payload bits, so non-finite values are replaced.
      if (!std::isfinite(x)) x = 1.0;
    }
    const std::string text = record(v[0], v[1], v[2]);
    ASSERT_LE(text.size(), driver::kFullRecordCapacity);
    ASSERT_EQ(text.back(), '\n');
    const char* p = text.data();
    // Stops before the newline, so the last number must end exactly here.
    const char* end = text.data() + text.size() - 1;
    for (int i = 0; i < 3; ++i) {
      double back = 0.0;
      const auto r = std::from_chars(p, end, back);
      ASSERT_EQ(r.ec, std::errc{}) << text;
      // Comparing bytes tells -0 from 0, which == would not.
      ASSERT_EQ(std::memcmp(&back, &v[i], sizeof back), 0) << text;
      p = r.ptr + (i < 2 ? 1 : 0);
    }
    ASSERT_EQ(p, end);
  }
}

}  // namespace
