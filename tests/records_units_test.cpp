// Units: names and full paths, the open statuses, the open stops chosen by the operating
// system's reason, the sharing lock, writing, the truncate-on-write rule and the empty-output
// rule for files opened "UNKNOWN"; unit tables of their own beside the default one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using rec::OnEof;
using testing_support::capture;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Runs `statement` in a child process (as the unprivileged user "nobody" when `unprivileged`
// and we are root) and returns the stop it raised, 0 for none, or -1 if the child failed.
int stop_in_child(const std::function<void()>& statement, bool unprivileged = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
    }
    const auto c = capture(statement);
    _exit(c.stop);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) < 250 ? WEXITSTATUS(status) : -1;
}

class Units : public ::testing::Test {
 protected:
  // Lets the unprivileged child into the scratch directory.
  void open_dir_to_all() { chmod(dir_.path().c_str(), 0777); }
  ScratchDir dir_;
};

TEST_F(Units, NamesAreTrimmedAndResolvedToFullPaths) {
  mkdir("sub", 0755);
  write_file("sub/a.dat", "1.5\n");
  struct Case {
    std::string name;
    std::string path;  // below the scratch directory
  } cases[] = {
      {"sub/a.dat", "/sub/a.dat"},
      {"   sub/a.dat   ", "/sub/a.dat"},
      {std::string("sub/a.dat \0\0 \0", 14), "/sub/a.dat"},
      {"./sub/./a.dat", "/sub/a.dat"},
      {"sub//a.dat", "/sub/a.dat"},
      {"sub/../sub/a.dat", "/sub/a.dat"},
      {"../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/sub/a.dat", "/sub/a.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    std::string seen;
    const auto out = capture([&] {
      rec::open(1, c.name, "OLD");
      seen = rec::unit_path(1);
    });
    EXPECT_EQ(out.stop, 0);
    EXPECT_EQ(seen, dir_.path() + c.path);
  }
  // An absolute name is taken as it is, ".." above the root stays at the root.
  std::string seen;
  capture([&] {
    rec::open(2, "/../.." + dir_.file("sub/a.dat"), rec::OpenStatus::Old);
    seen = rec::unit_path(2);
  });
  EXPECT_EQ(seen, dir_.file("sub/a.dat"));
}

TEST_F(Units, StatusAsTextOrCode) {
  write_file("a.dat", "1.5\n");
  for (const char* status : {"OLD", "old", "Old   ", "UNKNOWN", "unknown  "}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(capture([&] { rec::open(1, "a.dat", status); }).stop, 0);
  }
  EXPECT_EQ(capture([] { rec::open(1, "a.dat", 1); }).stop, 0);
  EXPECT_EQ(capture([] { rec::open(1, "b.dat", 4); }).stop, 0);
  EXPECT_TRUE(testing_support::file_exists("b.dat"));
  // Statuses the layer does not offer are refused as open failures.
  EXPECT_EQ(capture([] { rec::open(1, "a.dat", "NEW"); }).stop, rec::kOpenFailureStop);
  EXPECT_EQ(capture([] { rec::open(1, "a.dat", 2); }).stop, rec::kOpenFailureStop);
  EXPECT_EQ(capture([] { rec::open(1, "a.dat", " OLD"); }).stop, rec::kOpenFailureStop);
}

TEST_F(Units, OpenStopsByReason) {
  write_file("plain.dat", "1.5\n");
  mkdir("folder", 0755);
  symlink("loop", "loop");
  // A socket cannot be opened as a file: ENXIO.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dir_.file("sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::size_t room = 256 - dir_.path().size() - 1;  // a name filling 256 characters
  struct Case {
    std::string name;
    rec::OpenStatus status;
    int stop;
    std::string path;  // expected in the message ("" for the name's full path)
  } cases[] = {
      {"missing.dat", rec::OpenStatus::Old, rec::kFileNotFoundStop, ""},
      {"nodir/x.dat", rec::OpenStatus::Old, rec::kFileNotFoundStop, ""},
      {"nodir/x.dat", rec::OpenStatus::Unknown, rec::kFileNotFoundStop, ""},
      {"plain.dat/x", rec::OpenStatus::Old, rec::kFileNotFoundStop, ""},
      {"folder", rec::OpenStatus::Old, rec::kAccessStop, ""},
      {"folder/", rec::OpenStatus::Unknown, rec::kAccessStop, ""},
      {"sock", rec::OpenStatus::Old, rec::kDeviceStop, ""},
      {"loop", rec::OpenStatus::Old, rec::kOpenFailureStop, ""},
      {"", rec::OpenStatus::Old, rec::kNameErrorStop, "/"},
      {"     ", rec::OpenStatus::Unknown, rec::kNameErrorStop, "/"},
      {std::string("a\0b.dat", 7), rec::OpenStatus::Unknown, rec::kNameErrorStop, ""},
      {std::string(room, 'n'), rec::OpenStatus::Unknown, 0, ""},
      {std::string(room + 1, 'n'), rec::OpenStatus::Unknown, rec::kNameErrorStop, ""},
      {std::string(300, 'n'), rec::OpenStatus::Unknown, rec::kNameErrorStop,
       dir_.file(std::string(256, 'n'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const auto out = capture([&] { rec::open(2, c.name, c.status); });
    EXPECT_EQ(out.stop, c.stop);
    if (c.stop == 0) continue;
    std::string path = c.path;
    if (path.empty()) path = dir_.path() + "/" + c.name.substr(0, c.name.find('\0'));
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (c.path == "/") path = dir_.path();
    EXPECT_NE(out.stop_line.find(", unit 2, file "), std::string::npos) << out.stop_line;
    if (c.name.find('\0') == std::string::npos) {
      EXPECT_EQ(out.stop_line.substr(out.stop_line.rfind(", file ") + 7), path);
    }
  }
  ::close(sock);
}

TEST_F(Units, MissingFileMessageNamesTheFullPath) {
  const auto out = capture([] { rec::open(1, "  QUARVEL.dat ", "OLD"); });
  EXPECT_EQ(out.stop_line,
            "runerr: severe (29): file not found, unit 1, file " + dir_.file("QUARVEL.dat"));
}

TEST_F(Units, PermissionRefusals) {
  // The checks run in a child process; as root it drops to "nobody" first.
  open_dir_to_all();
  write_file("readonly.dat", "1.5\r\n");
  chmod("readonly.dat", 0444);
  write_file("secret.dat", "x\n");
  chmod("secret.dat", 0000);
  mkdir("closed", 0000);
  // A read-only file opens without complaint, for reading; the first write is stop 47.
  EXPECT_EQ(stop_in_child(
                [] {
                  rec::open(2, "readonly.dat", 4);
                  double x = 0;
                  rec::read_list(2, {x}, OnEof::Return);
                  rec::write_record(2, "new");
                },
                true),
            rec::kReadOnlyStop);
  EXPECT_EQ(read_file("readonly.dat"), "1.5\r\n");
  EXPECT_EQ(stop_in_child([] { rec::open(1, "readonly.dat", "OLD"); }, true), 0);
  // Not even readable, or in a directory that cannot be entered or written.
  EXPECT_EQ(stop_in_child([] { rec::open(1, "secret.dat", "OLD"); }, true), rec::kAccessStop);
  EXPECT_EQ(stop_in_child([] { rec::open(2, "secret.dat", 4); }, true), rec::kAccessStop);
  EXPECT_EQ(stop_in_child([] { rec::open(2, "closed/new.dat", 4); }, true), rec::kAccessStop);
  chmod("closed", 0555);
  EXPECT_EQ(stop_in_child([] { rec::open(2, "closed/new.dat", 4); }, true), rec::kAccessStop);
  EXPECT_EQ(stop_in_child([] { rec::open(1, "closed/new.dat", "OLD"); }, true),
            rec::kFileNotFoundStop);
}

TEST_F(Units, TooManyOpenFilesIsAnOpenFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check the stop";
#endif
  write_file("a.dat", "1\n");
  EXPECT_EQ(stop_in_child([] {
              const rlimit none{3, 3};  // only the standard descriptors
              setrlimit(RLIMIT_NOFILE, &none);
              rec::open(1, "a.dat", "OLD");
            }),
            rec::kOpenFailureStop);
}

// A file being written by one run cannot be opened for writing by another; inputs are shared.
TEST_F(Units, WritersLockOutOtherWriters) {
  write_file("out.dat", "");
  write_file("in.dat", "1.5\n");
  capture([] {
    rec::open(2, "out.dat", 4);
    // Another open file description in this process conflicts like another process would.
    const int other = ::open("out.dat", O_RDWR);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
    EXPECT_EQ(stop_in_child([] { rec::open(2, "out.dat", 4); }), rec::kOpenFailureStop);
    // Readers are let in: another run (a table of its own) may read the file.
    EXPECT_EQ(stop_in_child([] {
                rec::UnitTable another_run;
                another_run.open(1, "out.dat", "OLD");
              }),
              0);
    rec::open(1, "in.dat", "OLD");
    EXPECT_EQ(stop_in_child([] {
                rec::open(1, "in.dat", "OLD");
                double x = 0;
                rec::read_list(1, {x}, OnEof::Stop);
              }),
              0);
    rec::close(2);
    EXPECT_EQ(stop_in_child([] { rec::open(2, "out.dat", 4); }), 0);  // released at close
  });
  const int holder = ::open("out.dat", O_RDWR);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto out = capture([] { rec::open(2, "out.dat", 4); });
  EXPECT_EQ(out.stop_line,
            "runerr: severe (30): open failure, unit 2, file " + dir_.file("out.dat"));
  ::close(holder);
}

TEST_F(Units, TruncationAndTheEmptyOutputRule) {
  const std::string long_text = "old 1\r\nold 2\r\nold 3\r\nold 4\r\nold 5 with a long tail\r\n";
  struct Case {
    const char* what;
    bool exists;
    int status;
    int records;  // written after the open
    std::string expected;
  } cases[] = {
      {"UNKNOWN, missing, nothing written: created empty", false, 4, 0, ""},
      {"UNKNOWN, existing, nothing written: left empty", true, 4, 0, ""},
      {"UNKNOWN, two records on a long file: exactly those two", true, 4, 2, "r1\r\nr2\r\n"},
      {"OLD, nothing written: never shortened", true, 1, 0, long_text},
      {"OLD, one record: the file ends after it", true, 1, 1, "r1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("out.dat");
    if (c.exists) write_file("out.dat", long_text);
    const auto out = capture([&] {
      rec::open(2, "out.dat", c.status);
      for (int i = 1; i <= c.records; ++i) {
        std::string record = "r";
        record += std::to_string(i);
        rec::write_record(2, record);
      }
      rec::close(2);
    });
    EXPECT_EQ(out.stop, 0);
    EXPECT_EQ(read_file("out.dat"), c.expected);
  }
  // The rule applies at every end: close_all after a stop, too.
  write_file("out.dat", long_text);
  const auto stopped = capture([] {
    rec::open(2, "out.dat", 4);
    rec::open(1, "missing.dat", "OLD");
  });
  EXPECT_EQ(stopped.stop, rec::kFileNotFoundStop);
  EXPECT_EQ(read_file("out.dat"), "");
}

TEST_F(Units, RecordsAreWrittenAtOnceWithCrLf) {
  capture([] {
    rec::open(2, "out.dat", 4);
    rec::write_record(2, "first");
    // Already in the file, before the unit is closed.
    EXPECT_EQ(read_file("out.dat"), "first\r\n");
    rec::write_record(2, "");
    rec::write_record(2, std::string(100000, 'x'));
  });
  EXPECT_EQ(read_file("out.dat"), "first\r\n\r\n" + std::string(100000, 'x') + "\r\n");
  const auto console = capture([] {
    rec::write_record(6, "to the console");
    EXPECT_EQ(rec::unit_path(6), "/dev/stdout");
  });
  EXPECT_EQ(console.out, "to the console\r\n");
}

TEST_F(Units, ReadThenWriteOnOneUnit) {
  write_file("both.dat", "1.5\n2.5\n3.5\n");
  capture([] {
    rec::open(1, "both.dat", "OLD");
    double x = 0;
    rec::read_list(1, {x}, OnEof::Stop);
    rec::write_record(1, "9");  // from where reading stopped, and ends the file there
  });
  EXPECT_EQ(read_file("both.dat"), "1.5\n9\r\n");
}

TEST_F(Units, WriteAndReadFailures) {
  // A refused record: /dev/full reports a full disk.
  const auto full = capture([] {
    rec::open(2, "/dev/full", 4);
    rec::write_record(2, "x");
  });
  EXPECT_EQ(full.stop_line, "runerr: severe (38): error during write, unit 2, file /dev/full");
  // The operating system fails the read (address 0 of this process is not mapped).
  const auto bad_read = capture([] {
    rec::open(1, "/proc/self/mem", "OLD");
    double x = 0;
    rec::read_list(1, {x}, OnEof::Return);
  });
  EXPECT_EQ(bad_read.stop_line,
            "runerr: severe (39): error during read, unit 1, file /proc/self/mem");
  // A unit that is not open.
  EXPECT_EQ(capture([] { rec::write_record(3, "x"); }).stop, rec::kOpenFailureStop);
  EXPECT_EQ(capture([] {
              double x = 0;
              rec::read_list(7, {x}, OnEof::Return);
            }).stop,
            rec::kOpenFailureStop);
}

TEST_F(Units, MemoryForARecordRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves address space; no memory limit can be set";
#else
  // An endless record of blanks (valid text, so nothing settles it early): the buffer doubles
  // until no memory is left, below the record-length limit.
  EXPECT_EQ(stop_in_child([] {
              int p[2];
              if (pipe(p) != 0) _exit(99);
              if (fork() == 0) {
                close(p[0]);
                static char blanks[65536];
                memset(blanks, ' ', sizeof blanks);
                while (write(p[1], blanks, sizeof blanks) > 0) {
                }
                _exit(0);
              }
              close(p[1]);
              const rlimit limit{256u << 20, 256u << 20};
              setrlimit(RLIMIT_AS, &limit);
              rec::open(1, "/proc/self/fd/" + std::to_string(p[0]), "OLD");
              double x = 0;
              rec::read_list(1, {x}, OnEof::Return);
            }),
            rec::kRecordTooLongStop);
  // /dev/zero is an endless record too, but its first byte, a NUL, is already a syntax error.
  EXPECT_EQ(stop_in_child([] {
              const rlimit limit{256u << 20, 256u << 20};
              setrlimit(RLIMIT_AS, &limit);
              rec::open(1, "/dev/zero", "OLD");
              double x = 0;
              rec::read_list(1, {x}, OnEof::Return);
            }),
            rec::kSyntaxStop);
#endif
}

TEST_F(Units, ClosingIsIdempotentAndReopeningReplaces) {
  write_file("a.dat", "1.5\n");
  write_file("b.dat", "2.5\n");
  const auto out = capture([] {
    rec::close(1);  // not open: nothing happens
    rec::close(-5);
    rec::close(1000);
    rec::open(1, "a.dat", "OLD");
    rec::open(1, "b.dat", "OLD");  // the first file is released
    double x = 0;
    rec::read_list(1, {x}, OnEof::Stop);
    EXPECT_EQ(x, 2.5);
    rec::close(1);
    rec::close(1);
    EXPECT_EQ(rec::unit_path(1), "");
  });
  EXPECT_EQ(out.stop, 0);
  EXPECT_EQ(capture([] { rec::open(100, "a.dat", "OLD"); }).stop, rec::kOpenFailureStop);
}

// A table of one's own shares nothing with the default table: same unit numbers on other files,
// its own stops, its own end.
TEST_F(Units, APrivateTableIsApartFromTheDefault) {
  write_file("a.dat", "1.5\n2.5\n");
  write_file("b.dat", "7.5\n");
  write_file("out.dat", "old 1\r\nold 2\r\n");
  const auto out = capture([&] {
    rec::UnitTable mine;
    rec::open(1, "a.dat", "OLD");
    mine.open(1, "b.dat", "OLD");
    EXPECT_EQ(rec::unit_path(1), dir_.file("a.dat"));
    EXPECT_EQ(mine.unit_path(1), dir_.file("b.dat"));
    double x = 0, y = 0;
    rec::read_list(1, {x}, OnEof::Stop);
    mine.read_list(1, {y}, OnEof::Stop);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, 7.5);
    // Its stops name its own file; the default table's unit reads on where it was.
    try {
      mine.read_list(1, {y}, OnEof::Stop);
      ADD_FAILURE() << "no end-of-file stop";
    } catch (const rec::Stop& stop) {
      EXPECT_EQ(stop.message_line(),
                "runerr: severe (24): end-of-file during read, unit 1, file " + dir_.file("b.dat"));
    }
    rec::read_list(1, {x}, OnEof::Stop);
    EXPECT_EQ(x, 2.5);
    // Closing every unit of the default table leaves this table's units open.
    mine.open(2, "out.dat", 4);
    rec::close_all();
    EXPECT_EQ(mine.unit_path(2), dir_.file("out.dat"));
    EXPECT_EQ(rec::unit_path(1), "");
    // Its end closes its units as close_all would: an output that received nothing is emptied.
  });
  EXPECT_EQ(out.stop, 0);
  EXPECT_EQ(read_file("out.dat"), "");
  // Unit numbers out of range and unknown statuses are refused the same way.
  rec::UnitTable mine;
  EXPECT_EQ(capture([&] { mine.open(100, "a.dat", "OLD"); }).stop, rec::kOpenFailureStop);
  EXPECT_EQ(capture([&] { mine.open(1, "a.dat", "NEW"); }).stop, rec::kOpenFailureStop);
  EXPECT_EQ(capture([&] { mine.write_record(2, "x"); }).stop, rec::kOpenFailureStop);
}

// Threads with a table each read one file and write their own, at the same time: each gets the
// values the default table reads, bit for bit, and each output holds exactly its records.
TEST_F(Units, ThreadsWithATableEachReadAndWriteAlike) {
  std::string text;
  const char* forms[] = {"%.17g", "%.9e", "%.6f", "%.12E"};
  for (int i = 0; i < 20000; ++i) {
    char value[64];
    std::snprintf(value, sizeof value, forms[i % 4], (i - 7000) * 1.0123456789e-3);
    // Now and then another exponent letter, which only the full rule reads.
    if (i % 7 == 0) {
      if (char* e = std::strchr(value, 'e')) *e = 'D';
    }
    text += value;
    text += i % 3 == 0 ? "\r\n" : "\n";
  }
  write_file("in.dat", text);
  std::vector<double> want;
  capture([&] {
    rec::open(1, "in.dat", "OLD");
    double v = 0;
    while (rec::read_list(1, {v}, OnEof::Return) == rec::ReadResult::Done) want.push_back(v);
  });
  ASSERT_EQ(want.size(), 20000u);

  constexpr int kThreads = 4;
  std::vector<std::vector<double>> got(kThreads);
  std::vector<int> stops(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got, &stops] {
      rec::UnitTable units;
      try {
        units.open(1, "in.dat", "OLD");
        units.open(2, "out" + std::to_string(t) + ".dat", 4);
        double v = 0;
        while (units.read_list(1, {v}, OnEof::Return) == rec::ReadResult::Done) {
          got[static_cast<std::size_t>(t)].push_back(v);
          units.write_list(2, {static_cast<std::int32_t>(t), v});
        }
        stops[static_cast<std::size_t>(t)] = 0;
      } catch (const rec::Stop& stop) {
        stops[static_cast<std::size_t>(t)] = stop.number();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(stops[static_cast<std::size_t>(t)], 0);
    const std::vector<double>& mine = got[static_cast<std::size_t>(t)];
    ASSERT_EQ(mine.size(), want.size());
    EXPECT_EQ(std::memcmp(mine.data(), want.data(), want.size() * sizeof(double)), 0);
    std::string expected;
    for (double v : want) {
      for (const std::string& record : rec::layout_list(std::vector<rec::WriteItem>{
               static_cast<std::int32_t>(t), v})) {
        expected += record + "\r\n";
      }
    }
    EXPECT_EQ(read_file("out" + std::to_string(t) + ".dat"), expected);
  }
}

}  // namespace
