// The evaluation run: grid, spline, window, then one Output.dat record per query.
#include "driver/driver.h"

#include "grid/grid.h"
#include "records/records.h"
#include "spline/spline.h"

namespace driver {

namespace {

constexpr int kInputUnit = 1;
constexpr int kOutputUnit = 2;
constexpr int kUnknown = 4;  // status code of "UNKNOWN"

// Outside the window the value field holds this; it rounds to 100.000, which the field cannot
// hold, so such a record shows six asterisks.
constexpr float kSentinel = 99.9999f;

}  // namespace

void run() {
  load_model();
  answer_queries();
}

void load_model() {
  // Passed by reference to the routines, as the grid and kernel routines expect.
  const int nx = NX, ny = NY, kx = KX, ky = KY;
  const double lat0 = LAT0, lon0 = LON0, step = STEP;
  grid::INICIO(nx, ny, lat0, lon0, step);
  grid::INTERPOL_2D(nx, ny, kx, ky);
}

void answer_queries() {
  const int nx = NX, ny = NY, kx = KX, ky = KY;
  const double lat0 = LAT0, lon0 = LON0, step = STEP;

  // The window bounds are singles: LAT_HI lies a little below the last grid row, LON_HI a little
  // beyond the last grid column. The tests compare the double coordinate with the bound widened
  // exactly to double, so a coordinate equal to a bound is inside.
  const double lat_lo = static_cast<float>(lat0);
  const double lat_hi = static_cast<float>(lat0 + static_cast<double>(ny - 1) * step);
  const double lon_lo = static_cast<float>(lon0);
  const double lon_hi = static_cast<float>(lon0 + static_cast<double>(nx - 1) * step);

  const grid::Valor2D& s = grid::VALOR_2D;
  // LON_HI lies beyond the spline's last x knot. A longitude in that narrow strip is inside the
  // window but outside the knot range, where the kernel would answer 0 with a warning; it is
  // evaluated at the last knot instead, which gives the spline's edge value.
  const double last_x_knot = s.XKNOT[nx];

  rec::open(kInputUnit, "Input.dat", "OLD");
  rec::open(kOutputUnit, "Output.dat", kUnknown);

  // Like the items of any read statement, the coordinates keep their values when a null value
  // leaves them unchanged.
  double latitude = 0.0;
  double longitude = 0.0;
  char record[kRecordLength];
  for (;;) {
    if (rec::read_list(kInputUnit, {latitude, longitude}, rec::OnEof::Return) ==
        rec::ReadResult::EndOfFile) {
      break;
    }
    float value = kSentinel;
    const bool outside = latitude > lat_hi || latitude < lat_lo || longitude < lon_lo ||
                         longitude > lon_hi;
    if (!outside) {
      const double x = longitude > last_x_knot ? last_x_knot : longitude;
      value = static_cast<float>(
          spline::DBS2VL(x, latitude, kx, ky, s.XKNOT, s.YKNOT, nx, ny, s.BSCOEF));
    }
    format_record(latitude, longitude, value, record);
    rec::write_record(kOutputUnit, std::string_view(record, kRecordLength));
  }

  rec::close(kInputUnit);
  rec::close(kOutputUnit);
}

}  // namespace driver
