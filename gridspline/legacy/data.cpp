// DATA: the observation loader and window filter.
#include <cstdint>
#include <string>
#include <string_view>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/report.h>
#include <gridspline/legacy/screening.h>

namespace gridspline::legacy {

// DATA writes its report and records with the screening core's writers.
using namespace gridspline::screening;

DataXYZ DATAXYZ;

namespace {

constexpr int kObsUnit = 1;
constexpr int kRejectUnit = 2;

// The observation file name is a fixed field: a shorter caller text counts as padded with
// blanks, and the name is the field without its trailing blanks (or NULs, which the file naming
// rules drop as well). A name that does not fit the field is refused rather than cut, since a
// cut name would quietly open some other file.
std::string_view name_in_field(std::string_view obsfile) {
  const std::size_t last = obsfile.find_last_not_of(std::string_view(" \0", 2));
  const std::string_view name =
      last == std::string_view::npos ? std::string_view{} : obsfile.substr(0, last + 1);
  if (name.size() > static_cast<std::size_t>(OBSFILE_FIELD)) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        "DATA: observation file name longer than " +
                            std::to_string(OBSFILE_FIELD) + " characters (" +
                            std::to_string(name.size()) + ")");
  }
  return name;
}

}  // namespace

void DATA(const int& NX, const int& NY, const double& LAT0, const double& LON0, const double& STEP,
          std::string_view OBSFILE, int& NOBS, int& OUTSIDE) {
  const std::string_view name = name_in_field(OBSFILE);

  rec::open(kObsUnit, name, "OLD");
  rec::open(kRejectUnit, "valores_malos.dat", static_cast<int>(rec::OpenStatus::Unknown));

  // The grid's window, the same bounds the evaluation program uses, under the screening rule.
  // Any counts are taken as they come: the window is defined for every geometry.
  const grid::geometry g{NX, NY, LAT0, LON0, STEP};
  const grid::geometry::bounds window = g.window();

  // The loader writes the report and valores_malos.dat, never valores.dat (whose unit, 1, is
  // the observation file's here).
  unit_writer out(rec::default_units(), rec::kConsoleUnit, kObsUnit, kRejectUnit);
  std::int32_t read_count = 0;
  std::int32_t kept = 0;
  // One set of variables for the whole file: a null value in a read leaves its item with what
  // the previous observation put there.
  float lon = 0.0f;
  float lat = 0.0f;
  float value = 0.0f;
  for (;;) {
    // An observation cut short by the end of the file is dropped: it is neither counted, kept
    // nor written, whatever part of it was read.
    if (rec::read_list(kObsUnit, {lon, lat, value}, rec::OnEof::Return) ==
        rec::ReadResult::EndOfFile) {
      break;
    }
    ++read_count;
    // A bound counts as outside here (the evaluation program counts it as inside).
    if (!window.screening_contains(lat, lon)) {
      write_observation(out, destination::rejected, lon, lat, value);
      continue;
    }
    if (kept == MAX_OBS) {
      throw rec::RunAbort(rec::kCapacityStatus,
                          "DATA: more than " + std::to_string(MAX_OBS) +
                              " observations inside the grid window; DATAXYZ holds " +
                              std::to_string(MAX_OBS));
    }
    DATAXYZ.XOBS[kept] = lon;
    DATAXYZ.YOBS[kept] = lat;
    DATAXYZ.ZOBS[kept] = value;
    ++kept;
  }
  NOBS = kept;
  rec::close(kObsUnit);
  rec::close(kRejectUnit);
  OUTSIDE = read_count != NOBS ? 1 : 0;

  report_loading(out, read_count, window, kept);
}

}  // namespace gridspline::legacy
