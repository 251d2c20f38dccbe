// Many one-value statements in one call (read_list_each, the grid loaders' way) against the same
// statements one at a time (read_list), on arbitrary bytes. The first byte chooses how the
// statements are grouped into calls; the rest is the file. Both ways must store the same values
// to the bit, end with the same stop or at the same end of file, and leave the file at the same
// record (the statement that follows reads the same two values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/input_file.h"
#include <gridspline/records/records.h>

using namespace gridspline;

namespace {

std::string g_path;

struct Outcome {
  std::vector<double> values;
  std::size_t done = 0;
  int stop = 0;
  double next[2] = {0, 0};
  bool next_read = false;
};

// `group` 0: every statement by read_list; otherwise calls of read_list_each of `group`
// statements, with a single read_list between calls when `interleave`.
Outcome read(std::size_t count, std::size_t group, bool interleave) {
  Outcome o;
  o.values.assign(count, -7777.0);
  rec::open(1, g_path, "OLD");
  try {
    bool at_eof = false;
    while (o.done < count && !at_eof) {
      if (group == 0 || (interleave && o.done % (group + 1) == group)) {
        at_eof = rec::read_list(1, {o.values[o.done]}, rec::OnEof::Return) ==
                 rec::ReadResult::EndOfFile;
        if (!at_eof) ++o.done;
      } else {
        const std::size_t n = std::min(group, count - o.done);
        const std::size_t got =
            rec::read_list_each(1, o.values.data() + o.done, n, rec::OnEof::Return);
        o.done += got;
        at_eof = got < n;
      }
    }
    if (!at_eof) {
      o.next_read =
          rec::read_list(1, {o.next[0], o.next[1]}, rec::OnEof::Return) == rec::ReadResult::Done;
    }
  } catch (const rec::Stop& stop) {
    o.stop = stop.number();
    o.done = 0;  // a call that stops returns no count
  }
  rec::close(1);
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) == 0 &&
         a.done == b.done && a.stop == b.stop && a.next_read == b.next_read &&
         std::memcmp(a.next, b.next, sizeof a.next) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = fuzzing::input_path("/tmp/read-each-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shape = data[0];
  fuzzing::write_input(g_path, data + 1, size - 1);
  // Never more statements than records, plus a few to run into the end of the file.
  std::size_t count = 3;
  for (std::size_t i = 1; i < size; ++i) count += data[i] == '\n';
  const Outcome want = read(count, 0, false);
  const std::size_t group = 1 + (shape & 0x3F);
  if (!same(read(count, group, (shape & 0x40) != 0), want)) std::abort();
  if (!same(read(count, count, false), want)) std::abort();
  return 0;
}
