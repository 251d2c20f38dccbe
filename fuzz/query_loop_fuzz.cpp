// Drives the whole query loop in-process on arbitrary Input.dat bytes. Every input must end in
// normal completion or one of the record layer's stops, never a crash or a hang, and Output.dat
// must hold whole 37-byte records only.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gridspline/driver/fixed_record.h>
#include <gridspline/grid/geometry.h>
#include <gridspline/grid/model.h>
#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

const grid::model* g_model = nullptr;  // built once, read by every input

void write_all(const char* name, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/queryfuzz-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  std::string grid;
  char buf[64];
  const grid::geometry g = grid::geometry::legacy();
  for (int j = 0; j < g.ny; ++j)
    for (int i = 0; i < g.nx; ++i) {
      double v = 1.0 + 0.37 * i * g.step + 0.2 * j * g.step;
      grid.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      grid += '\n';
    }
  write_all("QUARVEL.dat", grid.data(), grid.size());
  g_model = new grid::model(legacy::load_model());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_all("Input.dat", data, size);
  unlink("Output.dat");
  try {
    legacy::answer_queries(*g_model);
  } catch (const rec::Stop&) {
  } catch (const rec::RunAbort&) {
  }
  rec::close_all();
  struct stat st {};
  if (stat("Output.dat", &st) != 0 || st.st_size % 37 != 0) std::abort();
  return 0;
}
