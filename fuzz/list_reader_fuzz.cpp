// The free-form reader on arbitrary bytes. The first byte chooses the statement: 1 to 3 items,
// each a double or a single; the rest is the file, read statement after statement until end of
// file or a stop. Properties: no crash, no hang (every statement takes at least one record, so
// the statements are bounded by the records), and the only stops a readable file can cause are
// the syntax and conversion stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/input_file.h"
#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = fuzzing::input_path("/tmp/list-reader-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shape = data[0];
  fuzzing::write_input(g_path, data + 1, size - 1);

  double d[3] = {0, 0, 0};
  float s[3] = {0, 0, 0};
  const std::size_t count = 1 + shape % 3;
  rec::ReadItem items[3] = {d[0], d[1], d[2]};
  for (std::size_t k = 0; k < count; ++k) {
    if (shape & (8u << k)) items[k] = rec::ReadItem(s[k]);
  }
  std::size_t records = 1;
  for (std::size_t i = 1; i < size; ++i) records += data[i] == '\n';

  try {
    rec::open(1, g_path, "OLD");
    std::size_t statements = 0;
    while (rec::read_list(1, std::span<const rec::ReadItem>(items, count), rec::OnEof::Return) ==
           rec::ReadResult::Done) {
      if (++statements > records) std::abort();  // a statement that took no record
    }
  } catch (const rec::Stop& stop) {
    if (stop.number() != rec::kSyntaxStop && stop.number() != rec::kConversionStop) std::abort();
    if (stop.message_line().empty()) std::abort();
  }
  rec::close(1);
  return 0;
}
