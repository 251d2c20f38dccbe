#include "grid/grid.h"

#include <string>

#include "records/records.h"
#include "spline/spline.h"

namespace grid {

Data2D DATA_2D;
Valor2D VALOR_2D;

namespace {

constexpr int kGridUnit = 1;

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

void INICIO(const int& NX, const int& NY, const double& LAT0, const double& LON0,
            const double& STEP) {
  check_nodes("INICIO", NX, NY);
  rec::open(kGridUnit, "QUARVEL.dat", "OLD");
  // One statement per value: each read begins on a new record, so only the first number of a
  // record is used. Without an end-of-file branch a short file is the end-of-file stop.
  for (int j = 0; j < NY; ++j) {
    double* row = &DATA_2D.FDATA[static_cast<std::size_t>(j) * MAX_NODES];
    for (int i = 0; i < NX; ++i) {
      rec::read_list(kGridUnit, {row[i]}, rec::OnEof::Stop);
    }
  }
  rec::close(kGridUnit);
  // The coordinates do not depend on the file: the count is exact, product and sum each round.
  for (int i = 0; i < NX; ++i) DATA_2D.XDATA[i] = LON0 + static_cast<double>(i) * STEP;
  for (int j = 0; j < NY; ++j) DATA_2D.YDATA[j] = LAT0 + static_cast<double>(j) * STEP;
}

void INTERPOL_2D(const int& NX, const int& NY, const int& KX, const int& KY) {
  check_nodes("INTERPOL_2D", NX, NY);
  if (NX + KX > MAX_KNOTS || NY + KY > MAX_KNOTS) {
    throw rec::RunAbort(rec::kCapacityStatus,
                        "INTERPOL_2D: orders " + std::to_string(KX) + " x " + std::to_string(KY) +
                            " need more than " + std::to_string(MAX_KNOTS) + " knots");
  }
  spline::DBSNAK(NX, DATA_2D.XDATA, KX, VALOR_2D.XKNOT);
  spline::DBSNAK(NY, DATA_2D.YDATA, KY, VALOR_2D.YKNOT);
  spline::DBS2IN(NX, DATA_2D.XDATA, NY, DATA_2D.YDATA, DATA_2D.FDATA, MAX_NODES, KX, KY,
                 VALOR_2D.XKNOT, VALOR_2D.YKNOT, VALOR_2D.BSCOEF);
}

}  // namespace grid
