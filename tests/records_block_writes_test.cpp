// Block writes: a unit's records kept back and handed over many at a time must leave the file
// exactly as one write per record does, whole records only whatever fails, and the records
// kept back written before any wait for input, at every end and at an interrupt.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;

// The operating system's calls, counting the writes; the n-th call of any kind (from 1) fails
// with `error`, or, for a write, takes only a part (`short_write`) and refuses the rest.
class CountingCalls final : public rec::SystemCalls {
 public:
  int fail_at = 0;  // 0: never
  int error = ENOSPC;
  bool short_write = false;
  int calls = 0;
  int writes = 0;

  int open(const char* path, int flags, unsigned mode) noexcept override {
    if (fails()) return -1;
    return rec::operating_system().open(path, flags, mode);
  }
  long read(int fd, void* buffer, std::size_t size) noexcept override {
    if (fails()) return -1;
    return rec::operating_system().read(fd, buffer, size);
  }
  long write(int fd, const void* data, std::size_t size) noexcept override {
    ++writes;
    if (calls + 1 == fail_at && short_write && size > 1) {
      ++calls;
      fail_at = calls + 1;
      // Not at a record's end: the part must be cut off again.
      return rec::operating_system().write(fd, data, size / 2 + 1);
    }
    if (fails()) return -1;
    return rec::operating_system().write(fd, data, size);
  }
  int ftruncate(int fd, long long length) noexcept override {
    if (fails()) return -1;
    return rec::operating_system().ftruncate(fd, length);
  }
  int close(int fd) noexcept override {
    const bool fail = fails();
    const int r = rec::operating_system().close(fd);
    if (fail) {
      errno = error;
      return -1;
    }
    return r;
  }

 private:
  bool fails() {
    if (++calls != fail_at) return false;
    errno = error;
    return true;
  }
};

// Record i of a run: lengths vary, so blocks end at no fixed place; a few are longer than a
// block.
std::string record(int i, bool long_ones) {
  if (long_ones && i % 997 == 0) return std::string(70000 + i, static_cast<char>('a' + i % 26));
  return "record " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), '.');
}

std::string run(int count, bool blocks, rec::LineEnd end, bool long_ones, CountingCalls& calls,
                int& stop) {
  stop = 0;
  {
    rec::UnitTable table(calls);
    try {
      table.open(2, "out.dat", rec::OpenStatus::Unknown);
      if (blocks) table.set_block_writes(2, true);
      for (int i = 1; i <= count; ++i) table.write_record(2, record(i, long_ones), end);
      table.close(2);
    } catch (const rec::Stop& s) {
      stop = s.number();
    }
  }
  return read_file("out.dat");
}

TEST(BlockWrites, TheFileIsTheOneOfOneWritePerRecord) {
  const struct {
    const char* name;
    int count;
    rec::LineEnd end;
    bool long_ones;
  } cases[] = {
      {"none", 0, rec::LineEnd::CrLf, false},
      {"one", 1, rec::LineEnd::CrLf, false},
      {"many, CR LF", 20000, rec::LineEnd::CrLf, false},
      {"many, LF", 20000, rec::LineEnd::Lf, false},
      {"records longer than a block among them", 3000, rec::LineEnd::Lf, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    CountingCalls each;
    CountingCalls blocks;
    int stop = 0;
    const std::string one_per_record = run(c.count, false, c.end, c.long_ones, each, stop);
    EXPECT_EQ(stop, 0);
    const std::string in_blocks = run(c.count, true, c.end, c.long_ones, blocks, stop);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(in_blocks, one_per_record);
    EXPECT_EQ(each.writes, c.count);
    // About 64 KiB a write, and a long record alone with the block before it.
    const int most = static_cast<int>(in_blocks.size() / 32768) + 1 + (c.long_ones ? 2 * 4 : 0);
    EXPECT_LE(blocks.writes, most);
  }
}

// Whole records 1..k of the run for some k, nothing else.
bool whole_records(const std::string& text, int most) {
  std::string want;
  for (int i = 1; i <= most; ++i) {
    if (text == want) return true;
    want += record(i, false) + "\r\n";
  }
  return text == want;
}

// A failure at any call, or a write that takes part of a block: whole records, and the
// write-error stop (or the open's).
TEST(BlockWrites, AFailureAtAnyCallLeavesWholeRecordsAndItsStop) {
  constexpr int kRecords = 6000;  // several blocks
  for (bool short_write : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((short_write ? "short write at call " : "failure at call ") +
                   std::to_string(n));
      ScratchDir dir;
      testing_support::write_file("out.dat", "old\r\n");
      CountingCalls calls;
      calls.fail_at = n;
      calls.short_write = short_write;
      int stop = 0;
      const std::string text = run(kRecords, true, rec::LineEnd::CrLf, false, calls, stop);
      if (n <= 2 && text == "old\r\n") {
        // The open or its emptying refused: the earlier file as it was.
        EXPECT_EQ(stop, n == 1 ? rec::kOpenFailureStop : rec::kWriteErrorStop);
        continue;
      }
      if (calls.calls < n) {
        EXPECT_EQ(stop, 0);
        EXPECT_TRUE(whole_records(text, kRecords));
        EXPECT_GT(text.size(), 0u);
        break;
      }
      EXPECT_TRUE(stop == rec::kWriteErrorStop || (n == 1 && stop == rec::kOpenFailureStop))
          << stop;
      EXPECT_TRUE(whole_records(text, kRecords)) << text.size() << " bytes";
      ASSERT_LT(n, 100);
    }
  }
}

// A short write keeps what it took of whole records: the file then holds what one write per
// record leaves on a disk that fills up at the same byte.
TEST(BlockWrites, AFullDiskKeepsEveryWholeRecordThatFitted) {
  ScratchDir dir;
  CountingCalls calls;
  calls.fail_at = 3;  // open, the emptying, then the first block's write
  calls.short_write = true;
  int stop = 0;
  const std::string text = run(6000, true, rec::LineEnd::CrLf, false, calls, stop);
  EXPECT_EQ(stop, rec::kWriteErrorStop);
  EXPECT_TRUE(whole_records(text, 6000));
  EXPECT_GT(text.size(), 65536u / 2 - 64);  // the records within the half the write took
}

// A read of the same table that would wait on a pipe writes the records kept back first; a
// read that finds its bytes there writes nothing.
TEST(BlockWrites, ARecordsKeptBackAreWrittenBeforeAReadWaits) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo("queries", 0600), 0);
  std::thread writer([] {
    const int fd = ::open("queries", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1\n2\n", 4), 4);
    // The reader has taken both and must now wait: by then the two answers are in the file.
    for (int i = 0; i < 20000 && read_file("out.dat") != "answer 1\nanswer 2\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(read_file("out.dat"), "answer 1\nanswer 2\n");
    ASSERT_EQ(::write(fd, "3\n", 2), 2);
    ::close(fd);
  });
  rec::UnitTable table;
  table.open(2, "out.dat", rec::OpenStatus::Unknown);
  table.set_block_writes(2, true);
  table.open(1, "queries", rec::OpenStatus::Old);
  double q = 0.0;
  while (table.read_list(1, {q}, rec::OnEof::Return) == rec::ReadResult::Done) {
    table.write_record(2, "answer " + std::to_string(static_cast<int>(q)), rec::LineEnd::Lf);
  }
  writer.join();
  table.close(1);
  table.close(2);
  EXPECT_EQ(read_file("out.dat"), "answer 1\nanswer 2\nanswer 3\n");
}

// The interrupt path of the default table writes the records kept back, to a file and to a
// pipe, and close_all (a stop's end) does too. (The handler ends the process next; what the
// table does after it is no concern.)
TEST(BlockWrites, AnInterruptOrAStopsEndWritesTheRecordsKeptBack) {
  ScratchDir dir;
  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "close_all");
    rec::open(2, "out.dat", rec::OpenStatus::Unknown);
    rec::default_units().set_block_writes(2, true);
    std::string want;
    for (int i = 1; i <= 100; ++i) {
      rec::write_record(2, record(i, false));
      want += record(i, false) + "\r\n";
    }
    EXPECT_EQ(read_file("out.dat"), "");
    if (interrupt) rec::apply_interrupt_cuts();
    const std::string seen = read_file("out.dat");
    rec::close_all();
    EXPECT_EQ(interrupt ? seen : read_file("out.dat"), want);
  }
  // A pipe: no file position says what was written; the handler goes by what the writes took.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  rec::open(2, "/dev/fd/" + std::to_string(ends[1]), rec::OpenStatus::Unknown);
  ::close(ends[1]);
  rec::default_units().set_block_writes(2, true);
  std::string want;
  for (int i = 1; i <= 3; ++i) {
    rec::write_record(2, record(i, false), rec::LineEnd::Lf);
    want += record(i, false) + "\n";
  }
  pollfd p{ends[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  rec::apply_interrupt_cuts();
  std::string got(want.size(), '\0');
  EXPECT_EQ(::read(ends[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, want);
  rec::close_all();
  ::close(ends[0]);
}

}  // namespace
