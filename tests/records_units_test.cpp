// Units: names and full paths, the open-failure stops by the system's reason, the sharing
// lock, writing, and what a close leaves in the file.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "records/records.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::capture;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The stop number an open raises (0 if it succeeds); the unit is closed again.
int open_stop(int unit, std::string_view name, std::string_view status, std::string* path = nullptr) {
  try {
    rec::open(unit, name, status);
  } catch (const rec::Stop& s) {
    if (path != nullptr) *path = s.path();
    return s.number();
  }
  if (path != nullptr) *path = rec::unit_path(unit);
  rec::close(unit);
  return 0;
}

// Runs `body` in a child process and returns its exit status (the stop number it raised, 0
// when it ended normally, 100+ for a failed check inside the child).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    try {
      status = body();
    } catch (const rec::Stop& s) {
      status = s.number();
    }
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child running as root, gives up root for the unprivileged user.
bool drop_root() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

TEST(UnitNames, FullPathsAndTrimming) {
  ScratchDir dir;
  ::mkdir("sub", 0755);
  const std::string d = dir.path();
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"a.dat", d + "/a.dat"},
      {"   a.dat   ", d + "/a.dat"},
      {std::string("a.dat \0\0 \0", 10), d + "/a.dat"},
      {"./a.dat", d + "/a.dat"},
      {"sub/../a.dat", d + "/a.dat"},
      {"sub//./b.dat", d + "/sub/b.dat"},
      {d + "/sub/../sub/c.dat", d + "/sub/c.dat"},
      // Only the first 256 characters of the name count: the junk after them is cut off.
      {"x.dat" + std::string(251, ' ') + "junk", d + "/x.dat"},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(open_stop(2, c.name, "UNKNOWN", &path), 0) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_TRUE(file_exists(c.path)) << c.name;
  }
}

TEST(UnitNames, StatusAsTextOrCode) {
  ScratchDir dir;
  write_file("in.dat", "1\n");
  EXPECT_EQ(open_stop(1, "in.dat", "old  "), 0);
  EXPECT_EQ(open_stop(1, "in.dat", "Unknown"), 0);
  EXPECT_EQ(open_stop(1, "missing.dat", "OLD"), rec::kFileNotFoundStop);
  EXPECT_FALSE(file_exists("missing.dat"));
  EXPECT_EQ(open_stop(1, "in.dat", "NEW"), rec::kOpenFailureStop);
  rec::open(1, "new.dat", 4);
  rec::close(1);
  EXPECT_TRUE(file_exists("new.dat"));
  EXPECT_THROW(rec::open(1, "in.dat", 2), rec::Stop);
}

TEST(UnitOpen, StopsByReason) {
  ScratchDir dir;
  const std::string d = dir.path();
  write_file("plain.dat", "1\n");
  ::mkdir("folder", 0755);
  // A socket cannot be opened as a file: the system reports no such device.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = d + "/sock";
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string name;
    const char* status;
    int stop;
    std::string path;  // the path the message names
  } cases[] = {
      {"missing.dat", "OLD", rec::kFileNotFoundStop, d + "/missing.dat"},
      {"nodir/x.dat", "UNKNOWN", rec::kFileNotFoundStop, d + "/nodir/x.dat"},
      {"plain.dat/x.dat", "OLD", rec::kFileNotFoundStop, d + "/plain.dat/x.dat"},
      {"folder", "OLD", rec::kAccessStop, d + "/folder"},
      {"folder/", "UNKNOWN", rec::kAccessStop, d + "/folder"},
      {"sock", "OLD", rec::kDeviceStop, d + "/sock"},
      {"", "OLD", rec::kNameErrorStop, d},
      {"    ", "UNKNOWN", rec::kNameErrorStop, d},
      {std::string("a\0b", 3), "UNKNOWN", rec::kNameErrorStop, d + "/" + std::string("a\0b", 3)},
      {std::string(256 - d.size() - 1, 'n'), "UNKNOWN", 0, d + "/" + std::string(256 - d.size() - 1, 'n')},
      {std::string(256 - d.size(), 'n'), "UNKNOWN", rec::kNameErrorStop, d + "/" + std::string(256 - d.size(), 'n')},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(open_stop(1, c.name, c.status, &path), c.stop) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
  }
  ::close(sock);
}

TEST(UnitOpen, TooManyOpenFiles) {
  ScratchDir dir;
  write_file("in.dat", "1\n");
  int status = in_child([] {
    while (::dup(0) >= 0) {
    }
    rec::open(1, "in.dat", "OLD");
    return 0;
  });
  EXPECT_EQ(status, rec::kOpenFailureStop);
}

TEST(UnitOpen, AccessDeniedWithoutRoot) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  write_file("secret.dat", "1\n");
  ::chmod("secret.dat", 0);
  int status = in_child([] {
    if (!drop_root()) return 100;
    rec::open(1, "secret.dat", "OLD");
    return 0;
  });
  EXPECT_EQ(status, rec::kAccessStop);
}

TEST(UnitOpen, ReadOnlyFileOpensAndRefusesTheFirstWrite) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777);
  write_file("ro.dat", "1.5\r\n2.5\r\n");
  ::chmod("ro.dat", 0444);
  int status = in_child([] {
    if (!drop_root()) return 100;
    rec::open(2, "ro.dat", 4);
    double v = 0;
    rec::read_list(2, {v}, rec::OnEof::Stop);  // reading is fine
    rec::write_record(2, "new");
    return 0;
  });
  EXPECT_EQ(status, rec::kReadOnlyStop);
  EXPECT_EQ(read_file(dir.file("ro.dat")), "1.5\r\n2.5\r\n");
  // A system file that refuses writing even to root takes the same path.
  auto c = capture([] {
    rec::open(2, "/proc/sys/kernel/osrelease", "UNKNOWN");
    rec::write_record(2, "x");
  });
  EXPECT_EQ(c.stop_line, "runerr: severe (47): write to READONLY file, unit 2, file "
                         "/proc/sys/kernel/osrelease");
}

TEST(UnitWrite, RecordsEndInCrLfAndCutTheFile) {
  ScratchDir dir;
  write_file("out.dat", std::string(10000, 'z') + "\n");
  rec::open(2, "out.dat", 4);
  rec::write_record(2, "first");
  rec::write_record(2, "");
  rec::write_record(2, "third record");
  rec::close(2);
  EXPECT_EQ(read_file("out.dat"), "first\r\n\r\nthird record\r\n");
}

TEST(UnitWrite, UnknownFileWithoutRecordsEndsEmpty) {
  ScratchDir dir;
  write_file("old_output.dat", "a record of an earlier run\r\n");
  write_file("input.dat", "1.5\n2.5\n");
  rec::open(2, "old_output.dat", "UNKNOWN");
  rec::open(1, "missing.dat", "UNKNOWN");
  rec::close(2);
  rec::close(1);
  EXPECT_EQ(read_file("old_output.dat"), "");
  EXPECT_EQ(read_file("missing.dat"), "");
  // An input opened "OLD" is never shortened, read or not.
  rec::open(1, "input.dat", "OLD");
  double v = 0;
  rec::read_list(1, {v}, rec::OnEof::Stop);
  rec::close(1);
  rec::open(1, "input.dat", "OLD");
  rec::close(1);
  EXPECT_EQ(read_file("input.dat"), "1.5\n2.5\n");
  // Closing a unit that is not open does nothing; a stop closes like a normal end.
  rec::close(1);
  rec::close(77);
  write_file("old_output.dat", "stale\r\n");
  auto c = capture([] {
    rec::open(2, "old_output.dat", 4);
    rec::open(1, "nothere.dat", "OLD");
  });
  EXPECT_EQ(c.stop, rec::kFileNotFoundStop);
  EXPECT_EQ(read_file("old_output.dat"), "");
}

TEST(UnitWrite, WritingAfterReadingContinuesAfterTheLastRecordRead) {
  ScratchDir dir;
  write_file("both.dat", "1\n2\n3\n");
  rec::open(1, "both.dat", "OLD");
  double v = 0;
  rec::read_list(1, {v}, rec::OnEof::Stop);
  rec::write_record(1, "X");
  rec::close(1);
  EXPECT_EQ(read_file("both.dat"), "1\nX\r\n");
}

TEST(UnitWrite, ReopeningAUnitReleasesItsFile) {
  ScratchDir dir;
  rec::open(2, "a.dat", 4);
  rec::write_record(2, "kept");
  rec::open(2, "b.dat", 4);
  rec::write_record(2, "other");
  rec::close(2);
  EXPECT_EQ(read_file("a.dat"), "kept\r\n");
  EXPECT_EQ(read_file("b.dat"), "other\r\n");
}

TEST(UnitWrite, ConsoleUnitWritesToStandardOutput) {
  auto c = capture([] {
    rec::write_record(6, "hello");
    rec::write_record(rec::kConsoleUnit, "world");
  });
  EXPECT_EQ(c.stop, 0);
  EXPECT_EQ(c.out, "hello\r\nworld\r\n");
  EXPECT_EQ(rec::unit_path(6), "/dev/stdout");
}

TEST(UnitWrite, RefusedWriteIsTheWriteErrorStop) {
  auto c = capture([] {
    rec::open(2, "/dev/full", 4);
    rec::write_record(2, "no room");
  });
  EXPECT_EQ(c.stop_line, "runerr: severe (38): error during write, unit 2, file /dev/full");
}

TEST(UnitWrite, UnconnectedUnitIsAnOpenFailure) {
  auto c = capture([] { rec::write_record(2, "x"); });
  EXPECT_EQ(c.stop, rec::kOpenFailureStop);
  double v = 0;
  auto r = capture([&] { rec::read_list(1, {v}, rec::OnEof::Return); });
  EXPECT_EQ(r.stop, rec::kOpenFailureStop);
}

TEST(UnitRead, SystemReadFailureIsTheReadErrorStop) {
  // Reading this process's memory from address 0 fails with an I/O error.
  double v = 0;
  auto c = capture([&] {
    rec::open(1, "/proc/self/mem", "OLD");
    rec::read_list(1, {v}, rec::OnEof::Return);
  });
  EXPECT_EQ(c.stop_line, "runerr: severe (39): error during read, unit 1, file /proc/self/mem");
}

TEST(UnitRead, RecordBeyondMemoryIsTheRecordTooLongStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the address sanitizer";
#else
  // /dev/zero is one endless record; the buffer doubles until the address space runs out.
  int status = in_child([] {
    rlimit limit{512u << 20, 512u << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 100;
    rec::open(1, "/dev/zero", "OLD");
    double v = 0;
    rec::read_list(1, {v}, rec::OnEof::Return);
    return 0;
  });
  EXPECT_EQ(status, rec::kRecordTooLongStop);
#endif
}

TEST(UnitLock, OutputsAreNotSharedForWriting) {
  ScratchDir dir;
  write_file("in.dat", "1\n");
  // Two readers of one input are fine.
  rec::open(1, "in.dat", "OLD");
  rec::open(2, "in.dat", "OLD");
  rec::close(1);
  rec::close(2);
  // An output is locked against a second writer, in this process or another.
  rec::open(2, "out.dat", 4);
  EXPECT_EQ(open_stop(1, "out.dat", "UNKNOWN"), rec::kOpenFailureStop);
  int other = ::open("out.dat", O_RDONLY);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(in_child([] { return open_stop(1, "out.dat", "UNKNOWN"); }), rec::kOpenFailureStop);
  rec::write_record(2, "mine");
  rec::close(2);
  // Released at close.
  EXPECT_EQ(open_stop(1, "out.dat", "UNKNOWN"), 0);
  // And an outside writer's lock refuses our open.
  write_file("held.dat", "theirs\r\n");
  int held = ::open("held.dat", O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  std::string path;
  EXPECT_EQ(open_stop(2, "held.dat", "UNKNOWN", &path), rec::kOpenFailureStop);
  EXPECT_EQ(path, dir.file("held.dat"));
  ::close(held);
  EXPECT_EQ(read_file("held.dat"), "theirs\r\n");
}

}  // namespace
