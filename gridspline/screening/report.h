// The screening's report and files, record by record: the console lines of the loader and of
// the order search, and the records of valores.dat (the observations passed on and those
// accepted) and valores_malos.dat (those rejected, or outside the window at loading). gridscreen
// writes them through DATA and ERROR2D on its units; the Python screen() collects the same
// records as text. Both build them here, so the two cannot drift apart by a byte.
//
// Every record is one free-form write statement's layout (rec::layout_list), handed over without
// its line end; where it goes is the writer's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <gridspline/grid/geometry.h>
#include <gridspline/records/records.h>
#include <gridspline/screening/screen.h>
#include <gridspline/spline/thread_pool.h>

namespace gridspline::screening {

enum class destination {
  console,   // the report
  accepted,  // valores.dat
  rejected,  // valores_malos.dat
};

// Receives the records in the order the program writes them.
class record_writer {
 public:
  virtual ~record_writer() = default;
  virtual void record(destination to, std::string_view text) = 0;
};

// The program's way: each destination a unit of the caller's table, which the caller opens and
// closes; every record goes out at once, so a stop comes at the record that meets it.
class unit_writer final : public record_writer {
 public:
  unit_writer(rec::UnitTable& units, int console_unit, int accepted_unit, int rejected_unit)
      : units_(units), console_(console_unit), accepted_(accepted_unit),
        rejected_(rejected_unit) {}
  void record(destination to, std::string_view text) override;

 private:
  rec::UnitTable& units_;
  int console_, accepted_, rejected_;
};

// The text of each destination as the console and the files would hold it (CR LF after every
// record).
struct text_writer final : record_writer {
  std::string console, accepted, rejected;
  void record(destination to, std::string_view text) override;
};

// One free-form write statement.
void write_statement(record_writer& w, destination to, std::span<const rec::WriteItem> items);
void write_statement(record_writer& w, destination to,
                     std::initializer_list<rec::WriteItem> items);

// The loader's seven console records: the observations read, the grid window (the screening's
// bounds) and how many were inside it.
void report_loading(record_writer& w, std::int32_t in_file, const grid::geometry::bounds& window,
                    std::int32_t in_window);
// The search's eight console records: the chosen orders (0 and 0 when none) and that pair's mean
// and spread (NaN when none).
void report_choice(record_writer& w, int kx, int ky, float mean, float spread);
// The split's closing three console records.
void report_deleted(record_writer& w, std::int32_t deleted);

// An observation's record, as the loader writes one outside the window, the search passes one on
// and the split accepts one.
void write_observation(record_writer& w, destination to, float lon, float lat, float value);

// The loader writes each observation outside the window to valores_malos.dat, and the search
// reads those records back as three singles before passing them on: the value that arrives in
// valores.dat is the one its seven-digit field reads back as. A field that no read could take
// (a NaN or an infinity, which no observation file can hold) passes on as is.
float passed_on(float x);

// The split's records: observation i goes to valores.dat as (lon, lat, value) when accepted[i],
// else to valores_malos.dat with fitted[i] after the value. Returns how many were rejected.
// With a pool of more than one thread the records are laid out ahead on its workers, a few
// thousand observations at a time and a bounded distance ahead, while the calling thread hands
// them to the writer; the writer sees the same records in the same order either way, always
// from the calling thread. before(i), when given, is called on the calling thread just before
// the records of each observation i with marked[i] set (the program says the kernel's range
// warning for a point outside the spline there, between the records as a plain loop would).
std::int32_t write_split(record_writer& w, const observation_view& obs,
                         std::span<const float> fitted, std::span<const unsigned char> accepted,
                         spline::thread_pool* pool, std::span<const unsigned char> marked = {},
                         const std::function<void(std::size_t)>& before = {});

}  // namespace gridspline::screening
