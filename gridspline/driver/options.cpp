// The command line of grideval.
#include <gridspline/driver/options.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/geotiff_grid.h>
#include <gridspline/grid/netcdf_grid.h>

#ifndef GRIDEVAL_VERSION
// The build may define this macro itself. Whatever defines it must be a string literal, because
// version_text joins it to its neighbours by literal concatenation.
#define GRIDEVAL_VERSION "unversioned"
#endif

namespace gridspline::driver {

namespace {

// One text serves both usage_line and the start of help_text. A new option has to be entered here,
// in take_option and in the help, and in kValued too if it takes a value; otherwise its
// --name=value form stays one argument and is refused as unknown.
constexpr std::string_view kUsage =
    "usage: grideval [--grid FILE] [--nodes NX NY] [--origin LAT0 LON0] [--step DLAT [DLON]] "
    "[--order K...] [--input FILE] [--output FILE] [--format fixed|full] [--var NAME] "
    "[--band N] [--lonlat] [--derivatives] [--holes refuse|mask] [--flush block|record] "
    "[--threads N]";

// The whole argument must be the number; a leading '+' is allowed, as by the screening tools.
std::string_view without_plus(std::string_view text) {
  // std::from_chars reads a leading minus but not a plus, so the plus is dropped first. One is
  // removed at most: "+5" reads as 5, while "++5" keeps a plus and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

// Why a number argument was refused; empty when it was taken.
using refusal = std::string;

// A whole decimal integer that fits an int.
refusal parse_int(std::string_view text, int& out) {
  text = without_plus(text);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // This test comes before the range test so that trailing characters decide first: "12x" and
  // "3.5" stop short of the end and are no integers, and "99999999999x" is called no integer
  // rather than out of range. Empty text needs its own test because there ptr equals end although
  // nothing was read.
  if (text.empty() || ptr != end) return "is not an integer";
  if (ec == std::errc::result_out_of_range) return "is out of range";
  if (ec != std::errc{}) return "is not an integer";
  return {};
}

// Decimal or exponent form, read to the nearest double; words for infinity and NaN are refused
// with every other non-finite value. A number beyond the doubles' range either way says so: it
// is a number, only not one a double can hold.
refusal parse_finite(std::string_view text, double& out) {
  text = without_plus(text);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  if (!text.empty() && ptr == end && ec == std::errc::result_out_of_range) {
    // from_chars leaves no value to tell the two ends apart; the C conversion of the same
    // characters (nothing but a number, as from_chars has just seen) gives 0 or HUGE_VAL.
    const std::string copy(text);
    // strtod needs a terminating null, which a string_view does not promise, hence the copy above.
    // For "1e-400" it gives a value at or near zero and for "-1e400" it gives -HUGE_VAL; fabs lets
    // one comparison with 1.0 separate the two ends whatever the sign.
    const double near = std::strtod(copy.c_str(), nullptr);
    return std::fabs(near) < 1.0 ? "underflows to zero (it is below the smallest double)"
                                 : "is beyond the largest double";
  }
  // from_chars reads "inf" and "nan" without an error, so only the isfinite test turns those words
  // away. By then `out` already holds the non-finite value, so a caller must not use it after a
  // refusal.
  if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(out)) {
    return "is not a finite number";
  }
  return {};
}

std::string quoted(std::string_view text) {
  std::string q(1, '\'');
  q.append(text);
  q.push_back('\'');
  return q;
}

// A thread count: a whole number from 0 (every core) to kMaxThreads.
refusal parse_threads(std::string_view text, unsigned& out) {
  // The number is read as a signed int so that "-1" is reported as negative instead of becoming a
  // huge unsigned count. `out` is written only after every check, so a refused text leaves the
  // caller's count as it was.
  int n = 0;
  if (refusal why = parse_int(text, n); !why.empty()) return why;
  if (n < 0) return "is negative";
  if (static_cast<unsigned>(n) > kMaxThreads) {
    return "is above " + std::to_string(kMaxThreads);
  }
  out = static_cast<unsigned>(n);
  return {};
}

// The options that take values, which may also be written --name=value.
constexpr std::string_view kValued[] = {"--grid",  "--nodes",  "--origin", "--step", "--order",
                                        "--input", "--output", "--format", "--var",
                                        "--band",
                                        "--holes",
                                        "--flush",
                                        "--threads"};

// --name=value as the two arguments --name value; an argument that is no valued option stays
// as it is (and is refused as unknown if it starts with a dash).
std::vector<std::string_view> split_assignments(std::span<const std::string_view> args) {
  std::vector<std::string_view> out;
  out.reserve(args.size() + 4);
  for (const std::string_view a : args) {
    // Only the first '=' divides the argument, so "--grid=a=b.dat" becomes "--grid" and "a=b.dat".
    // For an option with several values just the first is attached: "--nodes=520" followed by
    // "440" becomes "--nodes", "520", "440". A flag such as "--lonlat=1" is not in kValued and
    // stays whole.
    const std::size_t eq = a.find('=');
    if (a.starts_with("--") && eq != std::string_view::npos &&
        std::find(std::begin(kValued), std::end(kValued), a.substr(0, eq)) != std::end(kValued)) {
      out.push_back(a.substr(0, eq));
      out.push_back(a.substr(eq + 1));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// Walks the arguments; every method returns false after recording the first problem.
class parser {
 public:
  // The parser keeps only a view of the argument list, and its seen names are views too, so the
  // list and its characters must outlive it. parse_command_line declares `split` before the parser
  // for this reason.
  explicit parser(std::span<const std::string_view> args) : args_(args) {}

  bool run(run_config& c) {
    while (next_ < args_.size()) {
      // The index moves past the name before the option is handled, so that next_ points at the
      // option's first value when values() looks for it.
      const std::string_view name = args_[next_++];
      if (!take_option(name, c)) return false;
    }
    // Rules that join two options wait until every argument is read, because options come in any
    // order: "--nodes 3 3 --order 4" can be refused only once the order is known.
    return cross_check(c);
  }

  const std::string& error() const { return error_; }
  bool threads_given() const {
    // An explicit "--threads 0" leaves the same number in the configuration as no option at all.
    // Looking in the seen names tells the two apart, so the environment does not replace a zero
    // that was asked for.
    return std::find(seen_.begin(), seen_.end(), "--threads") != seen_.end();
  }

 private:
  // Returning false lets a caller record the message and leave in one statement. As run() stops at
  // the first false, the message kept is that of the first problem.
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // The option's once-only rule, then its `count` values.
  bool values(std::string_view name, std::size_t count, std::string_view what,
              std::vector<std::string_view>& out) {
    // Every option branch comes through here, flags included: they ask for 0 values just to get
    // the once-only rule and to be entered in seen_.
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) {
      return fail(std::string(name) + " is given more than once");
    }
    seen_.push_back(name);
    // next_ never passes the size of the list, so this unsigned subtraction cannot wrap; a count
    // of values still left is compared instead of a sum.
    if (args_.size() - next_ < count) return fail(std::string(name) + " needs " + std::string(what));
    // The values are taken as they stand, even when they begin with a dash. A negative coordinate
    // needs this: "--origin -10 -20" must give two numbers, not two unknown options.
    out.assign(args_.begin() + static_cast<std::ptrdiff_t>(next_),
               args_.begin() + static_cast<std::ptrdiff_t>(next_ + count));
    next_ += count;
    return true;
  }

  bool file_value(std::string_view name, std::string& out) {
    std::vector<std::string_view> v;
    if (!values(name, 1, "a FILE", v)) return false;
    // An empty name can arrive from "--grid=", which split_assignments turns into the option and
    // an empty value.
    if (v[0].empty()) return fail(std::string(name) + " needs a FILE, not an empty name");
    out = v[0];
    return true;
  }

  bool order(std::string_view name, std::string_view text, int& out) {
    if (const refusal why = parse_int(text, out); !why.empty()) {
      // A number too long for an int leaves nothing in `out` to print, so the text itself is
      // quoted with the same range wording as below. The test compares the refusal's words, so it
      // must change together with the message in parse_int.
      if (why == "is out of range") {
        return fail(std::string(name) + " " + quoted(text) + " is outside " +
                    std::to_string(kMinOrder) + ".." + std::to_string(kMaxOrder));
      }
      return fail(std::string(name) + " " + quoted(text) + " " + why);
    }
    if (out < kMinOrder || out > kMaxOrder) {
      return fail(std::string(name) + " " + std::to_string(out) + " is outside " +
                  std::to_string(kMinOrder) + ".." + std::to_string(kMaxOrder));
    }
    return true;
  }

  // A node count: 1 to the most a spline axis takes, whatever the grid file.
  bool count(std::string_view name, std::string_view text, int& out) {
    const std::string most = std::to_string(grid::max_nodes_per_axis);
    if (const refusal why = parse_int(text, out); !why.empty()) {
      // parse_int reports both ends of the int range alike, and the absence of a minus sign shows
      // that the number is too large. So "99999999999" is reported as above the most nodes per
      // axis, while "-99999999999" goes on to the plain "is out of range".
      if (why == "is out of range" && text.find('-') == std::string_view::npos) {
        return fail(std::string(name) + " " + quoted(text) + " is above " + most +
                    ", the most nodes per axis");
      }
      return fail(std::string(name) + " " + quoted(text) + " " + why);
    }
    if (out < 1) return fail(std::string(name) + " " + std::to_string(out) + " is not positive");
    if (out > grid::max_nodes_per_axis) {
      return fail(std::string(name) + " " + std::to_string(out) + " is above " + most +
                  ", the most nodes per axis");
    }
    return true;
  }

  bool spacing(const std::string& name, std::string_view text, double& out) {
    if (const refusal why = parse_finite(text, out); !why.empty()) {
      return fail(name + " " + quoted(text) + " " + why);
    }
    // Written as a negated comparison, the test refuses zero and negative spacings and would
    // refuse a NaN as well, for which "out <= 0.0" is false.
    if (!(out > 0.0)) return fail(name + " " + quoted(text) + " is not positive");
    return true;
  }

  // Chooses the branch by the exact name; each branch fetches its values through values(), checks
  // them and stores them in `c`. A branch may fail after storing part of its result, which does no
  // harm only because parse_command_line discards the whole configuration on an error.
  bool take_option(std::string_view name, run_config& c) {
    std::vector<std::string_view> v;
    if (name == "--grid") return file_value(name, c.grid);
    if (name == "--input") return file_value(name, c.input);
    if (name == "--output") return file_value(name, c.output);
    if (name == "--nodes") {
      if (!values(name, 2, "NX NY", v)) return false;
      // Both counts are read into a local pair, so c.nodes is set either whole or not at all. NX,
      // the count along longitude, comes first on the command line, whereas --origin takes the
      // latitude first.
      node_counts n;
      if (!count("--nodes NX", v[0], n.nx) || !count("--nodes NY", v[1], n.ny)) return false;
      c.nodes = n;
      return true;
    }
    if (name == "--origin") {
      if (!values(name, 2, "LAT0 LON0", v)) return false;
      grid_origin o;
      if (const refusal why = parse_finite(v[0], o.lat0); !why.empty()) {
        return fail("--origin LAT0 " + quoted(v[0]) + " " + why);
      }
      if (const refusal why = parse_finite(v[1], o.lon0); !why.empty()) {
        return fail("--origin LON0 " + quoted(v[1]) + " " + why);
      }
      c.origin = o;
      return true;
    }
    if (name == "--step") {
      // The second value is optional: an argument after the first that is no option is the
      // longitude's spacing (there are no other plain arguments to take it for).
      const bool two = args_.size() - next_ >= 2 && !args_[next_ + 1].starts_with("--");
      // With nothing after --step the count is 1, so that values() reports the missing STEP.
      // "--step 0.5 --grid F" takes one value and "--step 0.5 0.25" takes two; "--step 0.5 -1"
      // also takes two, and the second is then refused as not positive.
      if (!values(name, two ? 2 : 1, "a STEP", v)) return false;
      double s = 0.0;
      if (!spacing(two ? "--step DLAT" : "--step", v[0], s)) return false;
      c.step = s;
      // With a single value lon_step stays empty, which tells the reader of the configuration that
      // `step` holds for both directions.
      if (two) {
        if (!spacing("--step DLON", v[1], s)) return false;
        c.lon_step = s;
      }
      return true;
    }
    if (name == "--lonlat") {
      if (!values(name, 0, "", v)) return false;
      c.lon_lat = true;
      return true;
    }
    if (name == "--order") {
      // One order, or one per axis (at most four): every argument that follows up to the next
      // option.
      std::size_t n = 0;
      while (n < 4 && args_.size() - next_ > n && !args_[next_ + n].starts_with("--")) ++n;
      // n was counted from the arguments still left, so this call can fail only on a repeated
      // option; finding no order at all needs the message on the next line. After four values the
      // count stops, and in "--order 3 3 3 3 5" the 5 is later refused as an unexpected argument.
      if (!values(name, n, "K or one order per axis", v)) return false;
      if (n == 0) return fail("--order needs K or one order per axis");
      static constexpr const char* kNames[] = {"KX", "KY", "K3", "K4"};
      c.orders.assign(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string label = n == 1 ? "--order K" : std::string("--order ") + kNames[i];
        if (!order(label, v[i], c.orders[i])) return false;
      }
      // kx and ky repeat the first two orders for the 2-D case and for cross_check. "--order 4"
      // gives 4 and 4, "--order 3 5" gives kx 3 and ky 5; `orders` keeps the number of values
      // given, so one order for every axis stays distinct from one per axis.
      c.kx = c.orders[0];
      c.ky = n == 1 ? c.orders[0] : c.orders[1];
      return true;
    }
    if (name == "--derivatives") {
      if (!values(name, 0, "", v)) return false;
      c.derivatives = true;
      return true;
    }
    if (name == "--format") {
      if (!values(name, 1, "fixed or full", v)) return false;
      if (v[0] == "fixed") {
        c.format = record_format::fixed;
      } else if (v[0] == "full") {
        c.format = record_format::full;
      } else {
        return fail("--format " + quoted(v[0]) + " is neither fixed nor full");
      }
      return true;
    }
    if (name == "--flush") {
      if (!values(name, 1, "block or record", v)) return false;
      if (v[0] == "block") {
        c.flush = flush_mode::block;
      } else if (v[0] == "record") {
        c.flush = flush_mode::record;
      } else {
        return fail("--flush " + quoted(v[0]) + " is neither block nor record");
      }
      return true;
    }
    if (name == "--threads") {
      if (!values(name, 1, "a count N", v)) return false;
      if (const refusal why = parse_threads(v[0], c.threads); !why.empty()) {
        return fail("--threads " + quoted(v[0]) + " " + why);
      }
      return true;
    }
    if (name == "--var") {
      if (!values(name, 1, "a NAME", v)) return false;
      // An empty c.var already means that no variable was named, so an empty name given by hand
      // would pass for a missing option.
      if (v[0].empty()) return fail("--var needs a NAME, not an empty one");
      c.var = v[0];
      return true;
    }
    if (name == "--band") {
      if (!values(name, 1, "a band number N", v)) return false;
      int n = 0;
      if (const refusal why = parse_int(v[0], n); !why.empty()) {
        return fail("--band " + quoted(v[0]) + " " + why);
      }
      // Only the lower end can be checked here, since how many bands exist depends on the grid
      // file, which parsing does not open.
      if (n < 1) {
        return fail("--band " + std::to_string(n) + " is not positive (bands count from 1)");
      }
      c.band = n;
      return true;
    }
    if (name == "--holes") {
      if (!values(name, 1, "refuse or mask", v)) return false;
      if (!grid::parse_hole_policy(v[0], c.holes)) {
        return fail("--holes " + quoted(v[0]) + " is neither refuse nor mask");
      }
      return true;
    }
    // A lone "-" stands for standard input or output only as the value of --input or --output. Met
    // where an option should be, it is reported as an unexpected argument, not as an unknown
    // option.
    if (name.starts_with("-") && name != "-") return fail("unknown option " + quoted(name));
    return fail("unexpected argument " + quoted(name));
  }

  // A spline of order k needs at least k nodes along its direction.
  bool cross_check(const run_config& c) {
    // The default format is fixed, so --derivatives by itself is refused too. Testing here, after
    // the last argument, allows --format full to stand on either side of it.
    if (c.derivatives && c.format != record_format::full) {
      return fail("--derivatives needs --format full (the fixed record has no room for them)");
    }
    // Without --nodes there is no count on the command line to compare with the orders.
    if (!c.nodes) return true;
    // Equality is allowed: "--nodes 4 9 --order 4" passes, while "--nodes 3 9 --order 4" stops
    // here because 3 is below 4. kx belongs to the longitude and so is compared with nx.
    if (c.nodes->nx < c.kx) {
      return fail("--nodes NX " + std::to_string(c.nodes->nx) + " is below the order KX " +
                  std::to_string(c.kx));
    }
    if (c.nodes->ny < c.ky) {
      return fail("--nodes NY " + std::to_string(c.nodes->ny) + " is below the order KY " +
                  std::to_string(c.ky));
    }
    return true;
  }

  std::span<const std::string_view> args_;
  // Index of the first argument not yet taken. run() moves it past a name and values() past the
  // option's values, and the branches that look ahead for --step and --order read from it without
  // moving it.
  std::size_t next_ = 0;
  // The option names met so far, without their values; both the once-only rule and threads_given()
  // rely on it.
  std::vector<std::string_view> seen_;
  std::string error_;
};

}  // namespace

parsed_command parse_command_line(std::span<const std::string_view> args) {
  // A null pointer stands for an unset variable, so this form gives a result that depends on the
  // arguments alone.
  return parse_command_line(args, nullptr);
}

parsed_command parse_command_line(std::span<const std::string_view> args,
                                  const char* threads_env) {
  parsed_command r;
  // Searches the arguments as given, before any splitting and without regard to their place.
  // "--grid --help" therefore asks for the help, and either word is honoured even when the other
  // arguments would be refused.
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  if (has("--help") || has("-h")) {
    r.what = parsed_command::action::help;
    return r;
  }
  if (has("--version")) {
    r.what = parsed_command::action::version;
    return r;
  }
  // Taken from the original list: a single argument of any kind ends the historic run, even one
  // that repeats a default.
  r.config.legacy = args.empty();
  const std::vector<std::string_view> split = split_assignments(args);
  parser p(split);
  if (!p.run(r.config)) {
    r.what = parsed_command::action::usage_error;
    r.error = p.error();
    // Puts the defaults back so that no half-read configuration leaves with the error. This also
    // sets `legacy` to true again, so `what` must be looked at before the configuration is used.
    r.config = run_config{};
    return r;
  }
  // The variable counts only for a run with arguments and without --threads. In the other cases
  // its text is not even parsed, so a bad value there cannot stop a run that does not use it.
  if (!r.config.legacy && !p.threads_given() && threads_env != nullptr) {
    if (const refusal why = parse_threads(threads_env, r.config.threads); !why.empty()) {
      r.what = parsed_command::action::usage_error;
      r.error = "GRIDSPLINE_THREADS " + quoted(threads_env) + " " + why;
      r.config = run_config{};
    }
  }
  return r;
}

std::string_view usage_line() { return kUsage; }

std::string help_text() {
  // The help starts as a copy of the usage line and the rest is one literal made of adjacent
  // pieces. Defaults and limits in it are typed out by hand, so a change to run_config's defaults
  // or to the order limits must be repeated here.
  std::string t(kUsage);
  t +=
      "\n"
      "\n"
      "Builds the tensor-product interpolating spline through every node of a regular\n"
      "latitude/longitude grid and writes, for each query point (latitude, longitude) of the\n"
      "input, one record with the point and the spline's value there.\n"
      "\n"
      "With no arguments: QUARVEL.dat (520 x 440 nodes from 37 N, 6 E, spaced by the single\n"
      "nearest 0.025 degrees), orders 3 x 3, Input.dat to Output.dat, exactly as always.\n"
      "\n"
      "  --grid FILE          grid model (default QUARVEL.dat): text, one value per record,\n"
      "                       rows south to north, each west to east; or a netCDF or\n"
      "                       GeoTIFF grid, recognised by its content\n"
      "  --nodes NX NY        nodes along longitude and latitude (default 520 440)\n"
      "  --origin LAT0 LON0   latitude and longitude of the south-west node (default 37 6)\n"
      "  --step DLAT [DLON]   node spacing in degrees, of latitude and of longitude; one value\n"
      "                       sets both (default 0.02500000037252902984619140625)\n"
      "  --order K...         spline orders, 2 to 10: one for every axis, or one per axis,\n"
      "                       longitude, latitude, then the others (default 3 on every axis)\n"
      "  --input FILE         query points (default Input.dat; - for standard input)\n"
      "  --output FILE        records (default Output.dat; - for standard output)\n"
      "  --format fixed|full  fixed: the 35-column record with CR LF (default); full: latitude,\n"
      "                       longitude and value as shortest round-trip decimals, LF, nan\n"
      "                       for a point outside the grid\n"
      "  --var NAME           the netCDF variable to use when the file holds several\n"
      "  --band N             the GeoTIFF band to use, counted from 1 (default 1)\n"
      "  --lonlat             queries are longitude then latitude; full records so too\n"
      "  --derivatives        full records also give the first partial derivatives, one per\n"
      "                       axis in the query's order, per unit of each coordinate\n"
      "  --holes refuse|mask  nodes without a value (netCDF fill or missing values, GeoTIFF\n"
      "                       nodata, NaN): refuse the grid (default), or fill them for the\n"
      "                       solve and answer nan (fixed: the outside sentinel) wherever a\n"
      "                       point's spline support (K nodes along each axis) touches one\n"
      "  --flush block|record block: records reach the output many at a time, whole, and\n"
      "                       before the run waits for more input (default); record: one\n"
      "                       write per record, as the run without arguments\n"
      "  --threads N          threads of the spline's build (default: GRIDSPLINE_THREADS, else\n"
      "                       0); 0 for every core; the results are the same for any N\n"
      "  -h, --help, --version  print this text or the version and exit\n"
      "\n"
      "Each option may also be written --name=value. A netCDF grid brings its geometry from its\n"
      "coordinate variables, a GeoTIFF grid from its geotransform (a projected one in its own\n"
      "x/y coordinates, queries so too); options given must agree with it. A netCDF variable\n"
      "may have 1 to 4 dimensions (depth, time...) on coordinates of any spacing: a query then\n"
      "gives latitude, longitude, then the other coordinates in the variable's dimension order,\n"
      "and takes --format full (the fixed record is for 2-D grids). With any option, a text\n"
      "grid must hold exactly NX x NY values, one per record; records beginning with # are\n"
      "comments in the grid and the queries. No file the run reads may be its output.\n"
      "\n"
      "A geographic longitude (a text grid's; a netCDF one in degrees east or named as\n"
      "longitude) is taken modulo 360 into the grid's range: a grid on 0..360 answers -170 as\n"
      "190. The record shows the longitude as given. When points fell outside the grid or fixed\n"
      "fields overflowed, one line on standard error says how many; the status stays 0.\n"
      "\n"
      "Exit status: 0 normal end, 2 usage error, 65 grid file refused, 70 spline error, 71\n"
      "capacity exceeded, 141 standard output closed by its reader, other values a run-time\n"
      "stop (see grideval(1)).\n";
  return t;
}

// One line per grid format beside text grids: "yes" or "no", then in parentheses what decides
// it, so that a script can test the word and a person reads the reason.
std::string version_text() {
  std::string t = "grideval " GRIDEVAL_VERSION "\n";
  if (grid::netcdf_supported()) {
    // The library is loaded here as it would be for a grid: its version number, or why it
    // cannot be loaded (the library package removed after the build, say).
    const std::string v = grid::netcdf_library_version();
    // The string holds either a version number or a reason, and its first character tells which:
    // one starting with a digit gives "yes", anything else "no" with the text in parentheses. The
    // emptiness test must come first because front() needs a character.
    if (!v.empty() && v.front() >= '0' && v.front() <= '9') {
      t += "netCDF grids: yes (library " + v + ")\n";
    } else {
      t += "netCDF grids: no (" + v + ")\n";
    }
  } else {
    t += "netCDF grids: no (built without the netCDF library)\n";
  }
  if (grid::geotiff_supported()) {
    // Asked only when GDAL support was built in, and judged by the same first-digit rule as the
    // netCDF line, so each format gives exactly one line whichever way it turns out.
    const std::string v = grid::geotiff_library_version();
    if (!v.empty() && v.front() >= '0' && v.front() <= '9') {
      t += "GeoTIFF grids: yes (GDAL " + v + ")\n";
    } else {
      t += "GeoTIFF grids: no (" + v + ")\n";
    }
  } else {
    t += "GeoTIFF grids: no (built without GDAL)\n";
  }
  return t;
}

}  // namespace gridspline::driver
