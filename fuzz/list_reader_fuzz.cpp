// The free-form reader on arbitrary bytes: every statement must end in values, end of file or
// one of the reader's stops; never a crash, a hang or a read outside a buffer.
//
// The first byte chooses the statement: 1 to 3 items, each a double or a single.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/records.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/list_reader_fuzz-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  ::close(fd);
  g_path = name;
  std::atexit([] { ::unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  int fd = ::open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  for (std::size_t done = 1; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);

  const std::size_t count = 1 + choice % 3;
  double d[3] = {0, 0, 0};
  float f[3] = {0, 0, 0};
  rec::ReadItem items[3] = {d[0], d[1], d[2]};
  for (std::size_t i = 0; i < count; ++i) {
    if ((choice >> (2 + i)) & 1) items[i] = rec::ReadItem(f[i]);
  }
  const rec::OnEof on_eof = (choice & 0x80) ? rec::OnEof::Stop : rec::OnEof::Return;
  try {
    rec::open(1, g_path, "OLD");
    // Every statement consumes at least one record, so this ends with the file.
    for (std::size_t statements = 0; statements <= size + 1; ++statements) {
      if (rec::read_list(1, std::span<const rec::ReadItem>(items, count), on_eof) ==
          rec::ReadResult::EndOfFile) {
        break;
      }
    }
  } catch (const rec::Stop& stop) {
    switch (stop.number()) {
      case rec::kEndOfFileStop:
      case rec::kSyntaxStop:
      case rec::kConversionStop:
        break;
      default:
        std::abort();  // no other stop can come from the text of a readable file
    }
  }
  rec::close(1);
  return 0;
}
