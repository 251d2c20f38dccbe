// Failures of the system calls under the record layer, made at any call through the layer's
// seam (rec::SystemCalls): every refused open, read, write, ftruncate or close ends in its
// stop, and a file being written holds whole records only, whatever call failed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The operating system's calls, but the n-th call of any kind (counted from 1) fails with
// `error`; a write may instead be taken in part (`short_write`), the rest then refused.
class FaultyCalls final : public rec::SystemCalls {
 public:
  enum class Kind { Open, Read, Write, Ftruncate, Close };

  int fail_at = 0;  // 0: never
  int error = EIO;
  bool short_write = false;
  int calls = 0;
  int reads = 0;
  std::vector<Kind> log;
  std::function<void(Kind)> before;  // runs before each call

  int open(const char* path, int flags, unsigned mode) noexcept override {
    if (fails(Kind::Open)) return -1;
    return rec::operating_system().open(path, flags, mode);
  }
  long read(int fd, void* buffer, std::size_t size) noexcept override {
    ++reads;
    if (fails(Kind::Read)) return -1;
    return rec::operating_system().read(fd, buffer, size);
  }
  long write(int fd, const void* data, std::size_t size) noexcept override {
    if (calls + 1 == fail_at && short_write && size > 1) {
      ++calls;
      log.push_back(Kind::Write);
      fail_at = calls + 1;  // the rest of the record is refused
      return rec::operating_system().write(fd, data, size / 2);
    }
    if (fails(Kind::Write)) return -1;
    return rec::operating_system().write(fd, data, size);
  }
  int ftruncate(int fd, long long length) noexcept override {
    if (fails(Kind::Ftruncate)) return -1;
    return rec::operating_system().ftruncate(fd, length);
  }
  int close(int fd) noexcept override {
    // A failed close still releases the descriptor, as on Linux.
    const bool fail = fails(Kind::Close);
    const int r = rec::operating_system().close(fd);
    if (fail) {
      errno = error;
      return -1;
    }
    return r;
  }

 private:
  bool fails(Kind kind) {
    if (before) before(kind);
    log.push_back(kind);
    if (++calls != fail_at) return false;
    errno = error;
    return true;
  }
};

std::string record(int i) { return "record " + std::to_string(i); }

// Whole records 1..k for some k, nothing else.
bool whole_records(const std::string& text, int most) {
  std::string want;
  for (int i = 1; i <= most; ++i) {
    if (text == want) return true;
    want += record(i) + "\r\n";
  }
  return text == want;
}

// Open an output, write five records, close it: with a failure at each call in turn.
TEST(SystemCallFaults, AFailureAtAnyCallLeavesWholeRecordsAndItsStop) {
  constexpr int kRecords = 5;
  for (bool short_write : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((short_write ? "short write at call " : "failure at call ") +
                   std::to_string(n));
      ScratchDir dir;
      write_file("out.dat", "old record 1\r\nold record 2\r\n");
      FaultyCalls calls;
      calls.fail_at = n;
      calls.short_write = short_write;
      calls.error = ENOSPC;
      int stop = 0;
      {
        rec::UnitTable table(calls);
        try {
          table.open(2, "out.dat", rec::OpenStatus::Unknown);
          for (int i = 1; i <= kRecords; ++i) table.write_record(2, record(i));
          table.close(2);
        } catch (const rec::Stop& s) {
          stop = s.number();
        }
      }
      const std::string text = read_file("out.dat");
      if (calls.calls < n) {
        // Every call made and none failed: the whole run is there.
        EXPECT_EQ(stop, 0);
        EXPECT_TRUE(whole_records(text, kRecords) && text.size() > 0);
        break;
      }
      const FaultyCalls::Kind failed = calls.log[static_cast<std::size_t>(n) - 1];
      const bool untouched = text == "old record 1\r\nold record 2\r\n";
      if (failed == FaultyCalls::Kind::Open) {
        EXPECT_EQ(stop, rec::kOpenFailureStop);
        EXPECT_TRUE(untouched);
      } else {
        // The emptying at the open refused leaves the old records as they were; any later
        // failure leaves this run's whole records.
        EXPECT_EQ(stop, rec::kWriteErrorStop);
        EXPECT_TRUE(whole_records(text, kRecords) || (untouched && n == 2)) << text;
      }
      ASSERT_LT(n, 100);
    }
  }
}

TEST(SystemCallFaults, AFailedReadIsTheReadErrorStop) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ".5\n";
  write_file("in.dat", text);
  for (int n : {2, 3, 5}) {  // call 1 is the open
    SCOPED_TRACE(n);
    FaultyCalls calls;
    calls.fail_at = n;
    rec::UnitTable table(calls);
    int stop = 0;
    int values = 0;
    try {
      table.open(1, "in.dat", rec::OpenStatus::Old);
      double x = 0;
      while (table.read_list(1, {x}, rec::OnEof::Return) == rec::ReadResult::Done) ++values;
    } catch (const rec::Stop& s) {
      stop = s.number();
      EXPECT_EQ(s.path(), dir.file("in.dat"));
    }
    EXPECT_EQ(stop, rec::kReadErrorStop);
    EXPECT_LT(values, 5000);
    EXPECT_EQ(read_file("in.dat"), text);
  }
}

// A file that changes while it is read gave a mix: the read-error stop at its close.
TEST(SystemCallFaults, AnInputChangedWhileOpenIsTheReadErrorStop) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void()> change;
    int stop;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, 0},
      {"appended to", [] { write_file("in.dat", "1.5\n2.5\n3.5\n"); }, rec::kReadErrorStop},
      {"rewritten, same size",
       [] {
         // A modification time surely different from the open's.
         write_file("in.dat", "9.5\n2.5\n");
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, "in.dat", times, 0);
       },
       rec::kReadErrorStop},
      {"replaced under its name",
       [] {
         write_file("new.dat", "1.5\n2.5\n");
         std::filesystem::rename("new.dat", "in.dat");
       },
       rec::kReadErrorStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("in.dat", "1.5\n2.5\n");
    rec::UnitTable table;
    int stop = 0;
    try {
      table.open(1, "in.dat", rec::OpenStatus::Old);
      double x = 0;
      table.read_list(1, {x}, rec::OnEof::Stop);
      c.change();
      table.close(1);
    } catch (const rec::Stop& s) {
      stop = s.number();
    }
    EXPECT_EQ(stop, c.stop);
  }
}

// One run may not write a file it reads under another name; a new run (after close_all) may.
TEST(SystemCallFaults, AnOutputThatIsAnInputOfTheRunIsRefused) {
  ScratchDir dir;
  write_file("in.dat", "1.5\n");
  std::filesystem::create_hard_link("in.dat", "out.dat");
  rec::UnitTable table;
  int stop = 0;
  try {
    table.open(1, "in.dat", rec::OpenStatus::Old);
    table.close(1);
    table.open(2, "out.dat", rec::OpenStatus::Unknown);
  } catch (const rec::Stop& s) {
    stop = s.number();
    EXPECT_EQ(s.path(), dir.file("out.dat"));
  }
  EXPECT_EQ(stop, rec::kOpenFailureStop);
  EXPECT_EQ(read_file("in.dat"), "1.5\n");
  // The same name read and then rewritten: a routine reading its own file back.
  table.close_all();
  table.open(1, "in.dat", rec::OpenStatus::Old);
  table.close(1);
  table.open(2, "in.dat", rec::OpenStatus::Unknown);
  table.write_record(2, "2.5");
  table.close(2);
  EXPECT_EQ(read_file("out.dat"), "2.5\r\n");
}

// A run that protects its inputs refuses even the rewrite by the same name, until close_all;
// a file read by a library (noted by name, links followed) is an input like any other.
TEST(SystemCallFaults, ProtectedInputsAndNotedInputsAreNeverOutputs) {
  ScratchDir dir;
  write_file("in.dat", "1.5\n");
  write_file("lib.nc", "CDF");
  std::filesystem::create_symlink("lib.nc", "link.nc");
  const auto refused = [](rec::UnitTable& t, const char* name) {
    try {
      t.open(2, name, rec::OpenStatus::Unknown);
    } catch (const rec::Stop& s) {
      return s.number();
    }
    t.close(2);
    return 0;
  };
  rec::UnitTable table;
  table.protect_inputs();
  table.open(1, "in.dat", rec::OpenStatus::Old);
  table.close(1);
  EXPECT_EQ(refused(table, "in.dat"), rec::kOpenFailureStop);
  EXPECT_EQ(refused(table, "./in.dat"), rec::kOpenFailureStop);
  table.note_input(1, "link.nc");
  EXPECT_EQ(refused(table, "lib.nc"), rec::kOpenFailureStop);
  EXPECT_EQ(refused(table, "link.nc"), rec::kOpenFailureStop);
  table.note_input(1, "missing.nc");  // left to the library's own open
  EXPECT_EQ(read_file("in.dat"), "1.5\n");
  EXPECT_EQ(read_file("lib.nc"), "CDF");
  // The next run is unprotected again: a noted file, like one read on a unit, may be
  // rewritten by the name it was read by, not through another one.
  table.close_all();
  table.note_input(1, "lib.nc");
  table.open(1, "in.dat", rec::OpenStatus::Old);
  table.close(1);
  EXPECT_EQ(refused(table, "in.dat"), 0);
  EXPECT_EQ(refused(table, "link.nc"), rec::kOpenFailureStop);
  EXPECT_EQ(refused(table, "lib.nc"), 0);
  // An output open when a library's file is noted is the stop on the unit named.
  table.close_all();
  table.open(2, "out.dat", rec::OpenStatus::Unknown);
  int stop = 0;
  try {
    table.note_input(1, "out.dat");
  } catch (const rec::Stop& s) {
    stop = s.number();
    EXPECT_EQ(s.unit(), 1);
    EXPECT_EQ(s.path(), dir.file("out.dat"));
  }
  EXPECT_EQ(stop, rec::kOpenFailureStop);
}

// A record that outgrows the 8 KB buffer is judged from its beginning: a verdict its first bytes
// settle comes at once; one that later bytes may change waits for them.
TEST(SystemCallFaults, LongRecordsAreJudgedAsSoonAsTheirBytesSettleThem) {
  const std::string pad(8192 - 5, ' ');  // the first read ends 5 bytes into the token
  const std::string pad4(8192 - 4, ' ');
  struct Case {
    const char* name;
    std::string text;
    bool single;
    int stop;
    double value;   // when no stop
    bool at_once;   // stops after the first read
  };
  const std::vector<Case> cases = {
      {"NUL bytes", std::string(100000, '\0'), false, rec::kSyntaxStop, 0, true},
      {"text after the statement's last value", "1.5 " + std::string(100000, 'x'), false, 0,
       1.5, false},
      {"a quoted string", "'" + std::string(100000, 'q') + "'", false, rec::kConversionStop, 0,
       true},
      {"blanks before the value", std::string(100000, ' ') + "2.5", false, 0, 2.5, false},
      {"a sign at the cut, digits after", pad + "1.5E+" + "3", false, 0, 1500.0, false},
      {"out of range at the cut, a letter after", pad4 + "1E40x" + std::string(10, ' '), true,
       rec::kSyntaxStop, 0, false},
      {"out of range at the cut, a blank after", pad4 + "1E40 " + std::string(10, ' '), true,
       rec::kConversionStop, 0, false},
      {"a pair across the cut", pad + "(1.0, 2.0)", false, 0, 1.0, false},
      {"CR at the cut", std::string(8192 - 2, ' ') + "7\r", false, 0, 7.0, false},
      {"a bad character at the cut", pad + "1.5.5", false, rec::kSyntaxStop, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file("in.dat", c.text + "\n");
    FaultyCalls calls;
    rec::UnitTable table(calls);
    int stop = 0;
    double d = -1.0;
    float f = -1.0f;
    try {
      table.open(1, "in.dat", rec::OpenStatus::Old);
      if (c.single) {
        table.read_list(1, {f}, rec::OnEof::Stop);
      } else {
        table.read_list(1, {d}, rec::OnEof::Stop);
      }
    } catch (const rec::Stop& s) {
      stop = s.number();
    }
    EXPECT_EQ(stop, c.stop);
    if (c.stop == 0) {
      EXPECT_EQ(c.single ? static_cast<double>(f) : d, c.value);
    }
    if (c.at_once) {
      EXPECT_EQ(calls.reads, 1);
    }
  }
}

}  // namespace
