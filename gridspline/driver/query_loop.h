// The query loop every way of answering a query file shares: read a query, take the model's
// answer, format its record, write it. grideval's run without arguments, its configured run and
// the Python package's evaluate_file differ only in the units, the table, the record format and
// the line end they hand it.
#pragma once

#include <cstddef>
#include <vector>

#include <gridspline/driver/options.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/nd_spline.h>

namespace gridspline::driver {

// What a loop could not answer whole, for the run's closing line (run_summary.h).
struct query_tally {
  std::size_t queries = 0;
  std::size_t outside = 0;     // points the model does not answer (outside its window)
  std::size_t holes = 0;       // answered NaN next to undefined nodes (--holes mask)
  std::size_t overflowed = 0;  // fixed-format fields of asterisks, the outside sentinel's aside
};

// Where the loop reads its queries and writes its records: two units of one table, both
// connected by the caller (who also closes them), and how each record is made.
struct query_streams {
  rec::UnitTable& units;
  int input;   // one free-form read of latitude and longitude (doubles) per query
  int output;  // one record per query
  record_format format = record_format::fixed;
  rec::LineEnd line_end = rec::LineEnd::CrLf;
  // Longitude first: each query is read as longitude then latitude, and a full record is
  // written in that order (a fixed record keeps its columns).
  bool lon_lat = false;
  // The grid's longitude is geographic: a query's longitude is wrapped into the grid's turn
  // (grid::wrap_longitude from its first column) before the model answers; the record shows
  // the longitude as given.
  bool wrap_longitude = false;
  // When set, receives what was not answered whole (query_tally).
  query_tally* tally = nullptr;
};

// Answers every query of `s.input` until its end of file with one record on `s.output`, and
// returns how many. A fixed record holds the value field of record_value; a full record the
// model's double value (NaN where the model does not answer). Like the items of any read
// statement, the coordinates keep their values when a null value leaves them unchanged (the
// first query's start at 0). Failures are the record layer's stops, raised on `s.units`; the
// records written before one stay written, and an output that keeps records back (block
// writes) has them written before the loop returns or its stop goes on. Only `s.units` is touched, so loops over tables of
// their own may run on several threads at once over one model.
std::size_t answer_queries(const grid::model& model, const query_streams& s);

// The spline of a grid of any shape (netcdf, 1 to 4 axes) and how a query's coordinates meet
// it.
struct nd_queries {
  const spline::nd_spline& spline;
  // The spline's axis of each coordinate of a query, in the order a query gives them.
  std::vector<int> axes;
  // The spline's axis of a geographic longitude, whose coordinate is wrapped into the turn
  // from `wrap_from` (grid::wrap_longitude), -1 for none. The record shows it as given.
  int wrap_axis = -1;
  double wrap_from = 0.0;
  // Full records also give the first partial derivatives, one per coordinate of the query in
  // its order, per unit of that coordinate.
  bool derivatives = false;
  // For the fixed record of a 2-D grid: which coordinates of a query are latitude and
  // longitude (its columns stay latitude, longitude).
  int latitude = 0;
  int longitude = 1;
  // The holes of the grid (--holes mask) in the spline's node layout, or null: a point whose
  // support touches one answers NaN and is counted as such.
  const grid::nd_hole_mask* holes = nullptr;
};

// The loop of answer_queries over such a spline: each query is axes.size() numbers; a point
// lies inside when every coordinate is in its axis's range (nd_spline::contains) and none is
// NaN. Outside, a full record says nan for the value and every derivative, a fixed record has
// the sentinel. s.lon_lat and s.wrap_longitude are not used (the axes say it all).
std::size_t answer_nd_queries(const nd_queries& m, const query_streams& s);

}  // namespace gridspline::driver
