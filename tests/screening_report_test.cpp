// The screening's records (screening/report.h) apart from the routines that write them: the
// split's records over many chunks on any pool, the writers' routing, and the value an
// observation passed on through valores_malos.dat arrives with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/screening/report.h>
#include <gridspline/spline/thread_pool.h>
#include "support/test_support.h"

using namespace gridspline;

namespace {

using screening::destination;
using testing_support::read_file;
using testing_support::ScratchDir;

// Enough observations for several layout tasks and a part-filled last one.
struct Split {
  std::vector<float> lon, lat, value, fitted;
  std::vector<unsigned char> accepted, marked;
};

Split make_split(std::size_t n) {
  Split s;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i);
    s.lon.push_back(6.0f + 0.001f * t);
    s.lat.push_back(37.0f + 0.0007f * t);
    // Values of every width, so that some records of the rejected lay out differently.
    s.value.push_back(i % 97 == 0 ? -1.0e30f : std::sin(t) * 100.0f);
    s.fitted.push_back(i % 89 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                   : std::cos(t) * 1.0e-3f);
    s.accepted.push_back(i % 3 == 0 ? 0 : 1);
    s.marked.push_back(i % 1000 == 7 ? 1 : 0);
  }
  return s;
}

// What a plain loop gives: for each observation its mark, then its statement.
screening::text_writer plain_split(const Split& s, std::int32_t& rejected) {
  screening::text_writer w;
  rejected = 0;
  for (std::size_t i = 0; i < s.lon.size(); ++i) {
    if (s.marked[i]) w.record(destination::console, "before " + std::to_string(i));
    if (s.accepted[i]) {
      screening::write_statement(w, destination::accepted, {s.lon[i], s.lat[i], s.value[i]});
    } else {
      ++rejected;
      screening::write_statement(w, destination::rejected,
                                 {s.lon[i], s.lat[i], s.value[i], s.fitted[i]});
    }
  }
  return w;
}

// Gives up after a number of records, as a unit does when the disk fills.
struct failing_writer final : screening::record_writer {
  std::size_t left;
  screening::text_writer kept;
  explicit failing_writer(std::size_t n) : left(n) {}
  void record(destination to, std::string_view text) override {
    if (left == 0) throw std::runtime_error("full");
    --left;
    kept.record(to, text);
  }
};

TEST(ScreeningReport, SplitRecordsAreThoseOfAPlainLoopOnAnyPool) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                              std::size_t{3 * 4096 + 17}}) {
    const Split s = make_split(n);
    const screening::observation_view obs{s.lon, s.lat, s.value};
    std::int32_t expected_rejected = 0;
    const screening::text_writer expected = plain_split(s, expected_rejected);
    for (const unsigned threads : {0u, 1u, 2u, 5u, 16u}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", threads " + std::to_string(threads));
      spline::thread_pool pool(threads == 0 ? 1 : threads);
      screening::text_writer w;
      const std::int32_t rejected = screening::write_split(
          w, obs, s.fitted, s.accepted, threads == 0 ? nullptr : &pool, s.marked,
          [&](std::size_t i) { w.record(destination::console, "before " + std::to_string(i)); });
      EXPECT_EQ(rejected, expected_rejected);
      EXPECT_EQ(w.console, expected.console);
      EXPECT_EQ(w.accepted, expected.accepted);
      EXPECT_EQ(w.rejected, expected.rejected);
    }
  }
}

// A writer that fails stops the split at that record, with the records before it delivered
// and the failure passed on, however many threads lay them out.
TEST(ScreeningReport, AFailingWriterStopsTheSplitAtItsRecord) {
  const Split s = make_split(2 * 4096 + 5);
  const screening::observation_view obs{s.lon, s.lat, s.value};
  for (const std::size_t limit : {std::size_t{0}, std::size_t{4000}, std::size_t{8000}}) {
    std::string reference;
    for (const unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " + std::to_string(threads));
      spline::thread_pool pool(threads);
      failing_writer w(limit);
      EXPECT_THROW(screening::write_split(w, obs, s.fitted, s.accepted, &pool),
                   std::runtime_error);
      const std::string got = w.kept.accepted + "|" + w.kept.rejected;
      if (threads == 1) reference = got;
      EXPECT_EQ(got, reference);
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<long>(limit));
    }
  }
}

// A unit writer puts each destination on its unit, with the text writer's bytes.
TEST(ScreeningReport, UnitAndTextWritersWriteTheSameBytes) {
  ScratchDir dir;
  screening::text_writer text;
  std::string console_text;
  {
    rec::UnitTable units;
    units.open(3, "console.txt", rec::OpenStatus::Unknown);
    units.open(1, "valores.dat", rec::OpenStatus::Unknown);
    units.open(2, "valores_malos.dat", rec::OpenStatus::Unknown);
    screening::unit_writer files(units, 3, 1, 2);
    for (screening::record_writer* w : {static_cast<screening::record_writer*>(&files),
                                        static_cast<screening::record_writer*>(&text)}) {
      screening::report_loading(*w, 5, {10.0f, 15.0f, 20.0f, 27.0f}, 3);
      screening::write_observation(*w, destination::rejected, 1.5f, 2.5f, 3.5f);
      screening::report_choice(*w, 3, 2, 0.25f, std::numeric_limits<float>::quiet_NaN());
      screening::write_observation(*w, destination::accepted, 21.0f, 11.0f, -4.0f);
      screening::report_deleted(*w, 1);
    }
    units.close(3);
    units.close(1);
    units.close(2);
  }
  EXPECT_EQ(read_file(dir.file("console.txt")), text.console);
  EXPECT_EQ(read_file(dir.file("valores.dat")), text.accepted);
  EXPECT_EQ(read_file(dir.file("valores_malos.dat")), text.rejected);
  EXPECT_NE(text.console.find(" Data points in file =           5\r\n"), std::string::npos);
  EXPECT_NE(text.console.find(" Order in the Y-direction=           2\r\n"), std::string::npos);
  EXPECT_NE(text.console.find(" Data points deleted  =           1\r\n"), std::string::npos);
}

// The seven-digit field an observation passes through on its way to valores.dat.
TEST(ScreeningReport, PassedOnValuesAreTheirFieldReadBack) {
  struct Case {
    float in, out;
  } const cases[] = {
      {0.1f, 0.1f},
      {1.2345678f, 1.234568f},
      {-98765.4321f, -98765.43f},
      // The exponent form carries a digit more, and gives these back unchanged.
      {1.17549435e-38f, 1.17549435e-38f},
      {3.40282347e38f, 3.40282347e38f},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(screening::passed_on(c.in), c.out);
  }
  EXPECT_TRUE(std::isnan(screening::passed_on(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
