#include <gridspline/legacy/grid.h>

#include <string>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/message_records.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/detail/kernel.h>

namespace gridspline::legacy {

// The routines adapt the grid core, whose names they use throughout.
using namespace gridspline::grid;

Data2D DATA_2D;
Valor2D VALOR_2D;

namespace {

// The blocks are fixed-size; a geometry or order beyond them would write past their ends.
void check_nodes(const char* routine, int NX, int NY) {
  if (NX > MAX_NODES || NY > MAX_NODES) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        std::string(routine) + ": grid of " + std::to_string(NX) + " x " +
                            std::to_string(NY) + " nodes exceeds the capacity of " +
                            std::to_string(MAX_NODES) + " nodes per axis");
  }
}

}  // namespace

void print_on_console(const spline::message& m) {
  write_message(rec::default_units(), rec::kConsoleUnit, m);
}

void INICIO(const int& NX, const int& NY, const double& LAT0, const double& LON0,
            const double& STEP) {
  check_nodes("INICIO", NX, NY);
  const geometry g{NX, NY, LAT0, LON0, STEP};
  // Stored as read: a stop leaves the values read before it in FDATA.
  load_values_into(rec::default_units(), "QUARVEL.dat", g, DATA_2D.FDATA, MAX_NODES);
  // The coordinates do not depend on the file.
  for (int i = 0; i < NX; ++i) DATA_2D.XDATA[i] = g.node_lon(i);
  for (int j = 0; j < NY; ++j) DATA_2D.YDATA[j] = g.node_lat(j);
}

void check_interpol_capacity(int nx, int ny, int kx, int ky) {
  check_nodes("INTERPOL_2D", nx, ny);
  if (nx + kx > MAX_KNOTS || ny + ky > MAX_KNOTS) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        "INTERPOL_2D: orders " + std::to_string(kx) + " x " + std::to_string(ky) +
                            " need more than " + std::to_string(MAX_KNOTS) + " knots");
  }
}

spline::build_status interpolate_blocks(int nx, int ny, int kx, int ky,
                                        const spline::message_sink& sink) {
  // The three steps of the kernel in the order the upper-case routines take them; the first
  // error ends the build before the next step says anything.
  spline::build_status worst = spline::build_status::ok;
  auto step = [&worst](spline::build_status s) {
    if (s > worst) worst = s;
    return s != spline::build_status::error;
  };
  if (step(spline::not_a_knot(nx, DATA_2D.XDATA, kx, VALOR_2D.XKNOT, sink)) &&
      step(spline::not_a_knot(ny, DATA_2D.YDATA, ky, VALOR_2D.YKNOT, sink))) {
    step(spline::interpolate(nx, DATA_2D.XDATA, ny, DATA_2D.YDATA, DATA_2D.FDATA, MAX_NODES, kx,
                             ky, VALOR_2D.XKNOT, VALOR_2D.YKNOT, VALOR_2D.BSCOEF, sink));
  }
  return worst;
}

void INTERPOL_2D(const int& NX, const int& NY, const int& KX, const int& KY) {
  check_interpol_capacity(NX, NY, KX, KY);
  end_run_on_kernel_error(interpolate_blocks(NX, NY, KX, KY, print_on_console));
}

}  // namespace gridspline::legacy
