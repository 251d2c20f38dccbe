// The query loop every way of answering a query file shares: read a query, take the model's
// answer, format its record, write it. grideval's run without arguments, its configured run and
// the Python package's evaluate_file differ only in the units, the table, the record format and
// the line end they hand it.
#pragma once

#include <cstddef>

#include <gridspline/driver/options.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>

namespace gridspline::driver {

// Where the loop reads its queries and writes its records: two units of one table, both
// connected by the caller (who also closes them), and how each record is made.
struct query_streams {
  rec::UnitTable& units;
  int input;   // one free-form read of latitude and longitude (doubles) per query
  int output;  // one record per query
  record_format format = record_format::fixed;
  rec::LineEnd line_end = rec::LineEnd::CrLf;
};

// Answers every query of `s.input` until its end of file with one record on `s.output`, and
// returns how many. A fixed record holds the value field of record_value; a full record the
// model's double value (NaN where the model does not answer). Like the items of any read
// statement, the coordinates keep their values when a null value leaves them unchanged (the
// first query's start at 0). Failures are the record layer's stops, raised on `s.units`; the
// records written before one stay written. Only `s.units` is touched, so loops over tables of
// their own may run on several threads at once over one model.
std::size_t answer_queries(const grid::model& model, const query_streams& s);

}  // namespace gridspline::driver
