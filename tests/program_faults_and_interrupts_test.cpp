// Fault, abuse and interruption tests of the three programs, run as child processes: every bad
// input ends in its exact stop, every record written before a failure stays in its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gridspline/grid/geometry.h>
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::file_exists;
using testing_support::first_line;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Each test lays out a grid file and query, observation or matrix files in a scratch folder, runs
// one program there, then compares its exit status, first stderr line and files with exact
// expectations. The tests use relative names, so they rely on the scratch folder being the working
// directory while it lives. Runs that must finish go through run_program; runs that must be caught
// midway are forked into a Child, watched through the growing size of the output, signalled and
// then reaped. Record lengths of 37 bytes for grideval and 26 for matrix2grid are what the
// whole-record checks divide by.
constexpr grid::geometry kGrid = grid::geometry::legacy();

// The text is built once, on the first call, and shared by every test as a const reference. The
// values form a plane with one number per record and the x index running fastest, so record 0 is
// the origin node with value 1.
const std::string& linear_grid() {
  static const std::string text = [] {
    std::string s;
    char buf[64];
    for (int k = 0; k < kGrid.nx * kGrid.ny; ++k) {
      double v = 1.0 + 0.37 * (k % kGrid.nx) * kGrid.step + 0.2 * (k / kGrid.nx) * kGrid.step;
      // to_chars writes no terminating NUL, so the text is appended as the range from buf to the
      // returned end pointer.
      s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      s += '\n';
    }
    return s;
  }();
  return text;
}

std::string queries(int count) {
  std::string s;
  for (int k = 0; k < count; ++k) {
    s += std::to_string(37.0 + (k % 1000) * 0.0105) + " " + std::to_string(6.0 + (k % 1234) * 0.0101) + "\n";
  }
  return s;
}

// Only the first %s is replaced, and a line without one comes back unchanged.
std::string with_dir(std::string line, const std::string& dir) {
  auto at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, dir);
  return line;
}

// One malformed input: which file holds what, and how the run must end.
struct BadInput {
  const char* name;
  // This name also ends the expected message, after the scratch directory.
  const char* file;      // the file that holds `content`
  std::string content;
  // The status also selects the expected message: 24 for end-of-file, 59 for syntax, anything else
  // for conversion.
  int status;
  const char* line;      // first stderr line, %s = scratch directory
};

std::string huge_line_grid() {
  // A first record of 100 MB: blanks, then the value; the rest of the grid follows.
  std::string s(100u << 20, ' ');
  s += "1.0\n";
  // The original first record is dropped up to and including its line feed, so the long record
  // takes its place and the number of records stays the same.
  s += linear_grid().substr(linear_grid().find('\n') + 1);
  return s;
}

TEST(BadInputs, GridAndQueryFiles) {
  const std::string eof = "runerr: severe (24): end-of-file during read, unit 1, file %s/";
  const std::string syn = "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/";
  const std::string conv = "runerr: severe (64): input conversion error, unit 1, file %s/";
  // The control-Z row expects end-of-file although a number follows the byte, so that byte has to
  // end the input. The NUL row passes its length of 9 because a string built from the bare literal
  // would stop at the NUL.
  const std::vector<BadInput> cases = {
      {"empty grid", "QUARVEL.dat", "", 24, nullptr},
      {"control-Z grid", "QUARVEL.dat", "1.0\n\x1a\n2.0\n", 24, nullptr},
      {"NUL byte", "QUARVEL.dat", std::string("1.0\n2.0\0\n", 9), 59, nullptr},
      {"binary garbage", "QUARVEL.dat", "\x01\xfe\xff\x80\n", 59, nullptr},
      {"CR without LF", "QUARVEL.dat", "1.0\r2.0\r3.0\r", 59, nullptr},
      {"quoted string", "QUARVEL.dat", "'1.0'\n", 64, nullptr},
      {"second point", "Input.dat", "40.0 1..5\n", 59, nullptr},
      {"second exponent letter", "Input.dat", "40.0 1E2E3\n", 59, nullptr},
      {"letter without digits", "Input.dat", "40.0 E5\n", 59, nullptr},
      {"sign after sign", "Input.dat", "40.0 1+-2\n", 59, nullptr},
      {"lone sign", "Input.dat", "40.0 +\n", 59, nullptr},
      {"trailing sign", "Input.dat", "40.0 1.5-\n", 59, nullptr},
      {"lone point", "Input.dat", "40.0 .\n", 59, nullptr},
      {"word", "Input.dat", "40.0 NaN\n", 59, nullptr},
      {"signed repeat count", "Input.dat", "-3*1.0\n", 59, nullptr},
      {"point after exponent", "Input.dat", "40.0 1E.5\n", 64, nullptr},
      {"sign after exponent sign", "Input.dat", "40.0 1-2-3\n", 64, nullptr},
      {"too large", "Input.dat", "40.0 1.0E400\n", 64, nullptr},
      {"exponent of thousands of digits", "Input.dat", "40.0 1E" + std::string(5000, '9') + "\n", 64, nullptr},
      {"zero repeat count", "Input.dat", "0*1.0\n", 64, nullptr},
      {"repeat count beyond 32 bits", "Input.dat", "2147483648*1.0\n", 64, nullptr},
      {"malformed pair", "Input.dat", "(40.0 10.0\n", 59, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file("QUARVEL.dat", linear_grid());
    write_file("Input.dat", "40.0 10.0\n");
    // The old record is a marker: if it is still there afterwards, the run stopped before it
    // opened the output; if the file is empty, it was opened and truncated.
    write_file("Output.dat", "old\r\n");
    // This comes last because it overwrites one of the valid files just written, leaving a single
    // fault per case.
    write_file(c.file, c.content);
    auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
    EXPECT_EQ(r.status, c.status);
    const std::string& prefix = c.status == 24 ? eof : c.status == 59 ? syn : conv;
    EXPECT_EQ(first_line(r.err), with_dir(prefix + c.file, dir.path()));
    // A grid failure happens before either query file is opened; a query failure leaves the
    // output file empty, since no record was written.
    EXPECT_EQ(read_file("Output.dat"), std::string(c.file) == "QUARVEL.dat" ? "old\r\n" : "");
  }
}

// The screening tools' input files: the observation file of gridscreen and matrix.dat of
// matrix2grid. Each row: what the file holds, the exit status and the first stderr line.
TEST(BadInputs, ObservationAndMatrixFiles) {
  struct ToolCase {
    const char* name;
    bool matrix;         // matrix2grid 2 2 on matrix.dat, else gridscreen obs.dat 1.0 2 2
    std::string content;
    int status;
    const char* line;    // %s = scratch directory
    // Null for the gridscreen rows. With 2 columns each matrix row holds 3 numbers and the last is
    // not written, so the row 1 2 3 leaves the records 1 and 2 even when the next row fails.
    const char* grid;    // matrix2grid: grid.dat afterwards
  };
  const std::vector<ToolCase> cases = {
      {"obs bad token", false, "10.0 40.0 1.0\n11.0 41.0 x\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/obs.dat", nullptr},
      {"obs NUL byte", false, std::string("10.0 40.0 1\0\n", 14), 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/obs.dat", nullptr},
      {"obs binary garbage", false, "\x7f\x80\xff\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/obs.dat", nullptr},
      {"obs beyond single precision", false, "10.0 40.0 1E39\n", 64,
       "runerr: severe (64): input conversion error, unit 1, file %s/obs.dat", nullptr},
      {"obs quoted string", false, "10.0 40.0 'one'\n", 64,
       "runerr: severe (64): input conversion error, unit 1, file %s/obs.dat", nullptr},
      {"matrix bad token", true, "1 2 3\n4 x 6\n", 59,
       "runerr: severe (59): free-form I/O syntax error, unit 1, file %s/matrix.dat",
       "   1.00000000000000     \r\n   2.00000000000000     \r\n"},
      {"matrix short", true, "1 2 3\n4 5\n", 24,
       "runerr: severe (24): end-of-file during read, unit 1, file %s/matrix.dat",
       "   1.00000000000000     \r\n   2.00000000000000     \r\n"},
      {"matrix control-Z", true, "1 2 3\n\x1a\n4 5 6\n", 24,
       "runerr: severe (24): end-of-file during read, unit 1, file %s/matrix.dat",
       "   1.00000000000000     \r\n   2.00000000000000     \r\n"},
      {"matrix empty", true, "", 24,
       "runerr: severe (24): end-of-file during read, unit 1, file %s/matrix.dat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing_support::ProcResult r;
    if (c.matrix) {
      write_file("matrix.dat", c.content);
      r = testing_support::run_program(MATRIX2GRID_EXE, {"2", "2"}, dir.path());
    } else {
      write_file("QUARVEL.dat", linear_grid());
      write_file("obs.dat", c.content);
      r = testing_support::run_program(GRIDSCREEN_EXE, {"obs.dat", "1.0", "2", "2"}, dir.path());
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(first_line(r.err), with_dir(c.line, dir.path()));
    // The test is on the pointer, not the text, so the empty matrix row with its "" still has its
    // grid.dat compared.
    if (c.grid) {
      EXPECT_EQ(read_file("grid.dat"), c.grid);
    } else {
      EXPECT_EQ(read_file("obs.dat"), c.content);  // an input is never changed
    }
  }
}

TEST(BadInputs, ObservationFileThatIsNotAFile) {
  ScratchDir dir;
  write_file("QUARVEL.dat", linear_grid());
  // A directory exists but cannot be read as a file, which gives stop 9; the link to a missing
  // target below gives stop 29 instead.
  std::filesystem::create_directory("obs.dat");
  auto r = testing_support::run_program(GRIDSCREEN_EXE, {"obs.dat", "1.0", "2", "2"}, dir.path());
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(first_line(r.err), "runerr: severe (9): permission to access file denied, unit 1, file " + dir.file("obs.dat"));
  std::filesystem::create_symlink(dir.file("missing.dat"), "dangling.dat");
  r = testing_support::run_program(GRIDSCREEN_EXE, {"dangling.dat", "1.0", "2", "2"}, dir.path());
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(first_line(r.err), "runerr: severe (29): file not found, unit 1, file " + dir.file("dangling.dat"));
}

TEST(BadInputs, HugeRecordIsRead) {
  ScratchDir dir;
  write_file("QUARVEL.dat", huge_line_grid());
  write_file("Input.dat", "37.0 6.0\n");
  auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The query is the origin node, so the result is the value that follows the 100 MB of blanks.
  // The line is 35 characters plus CR LF, the 37 bytes that other tests count with.
  EXPECT_EQ(read_file("Output.dat"), "37.00000000     6.00000000    1.000\r\n");
}

TEST(BadInputs, NamesThatAreNotFiles) {
  ScratchDir dir;
  write_file("QUARVEL.dat", linear_grid());
  std::filesystem::create_directory("Input.dat");
  auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(first_line(r.err), "runerr: severe (9): permission to access file denied, unit 1, file " + dir.file("Input.dat"));
  // The input is opened before the output is created, so a refused input leaves no output file
  // behind.
  EXPECT_FALSE(file_exists("Output.dat"));

  // The directory has to go first, because a symbolic link cannot be created over an existing
  // name.
  std::filesystem::remove("Input.dat");
  std::filesystem::create_symlink(dir.file("nowhere.dat"), "Input.dat");
  r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(first_line(r.err), "runerr: severe (29): file not found, unit 1, file " + dir.file("Input.dat"));
}

TEST(ProgramOutputFaults, FullDiskIsTheWriteErrorStop) {
  ScratchDir dir;
  write_file("QUARVEL.dat", linear_grid());
  write_file("Input.dat", "40.0 10.0\n41.0 11.0\n");
  // /dev/full can be opened for writing but fails each write with a no-space error, so the run
  // gets past the open and stops at the write.
  std::filesystem::create_symlink("/dev/full", "Output.dat");
  auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(first_line(r.err), "runerr: severe (38): error during write, unit 2, file " + dir.file("Output.dat"));
}

TEST(ProgramOutputFaults, ReadOnlyOutputIsTheReadOnlyStop) {
  // Root ignores the permission bits of a file, so under root the read-only mode only bites once
  // the program runs as another user.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not available to drop privileges";
  ScratchDir dir;
  write_file("QUARVEL.dat", linear_grid());
  write_file("Input.dat", "40.0 10.0\n");
  write_file("Output.dat", "old\r\n");
  // The unprivileged user needs access to the folder and read access to both inputs, so that the
  // output's mode is the one obstacle left.
  chmod(dir.path().c_str(), 0777);
  chmod("QUARVEL.dat", 0644);
  chmod("Input.dat", 0644);
  chmod("Output.dat", 0444);
  auto r = testing_support::run_program(
      "/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", GRIDEVAL_EXE}, dir.path());
  // These signs mean that setpriv or the program could not be started, which says nothing about
  // the read-only stop, so the check comes before the expectations.
  if (r.status == 126 || r.status == 127 || r.err.find("setpriv") != std::string::npos)
    GTEST_SKIP() << "cannot run as nobody here: " << r.err;
  EXPECT_EQ(r.status, 47);
  EXPECT_EQ(first_line(r.err), "runerr: severe (47): write to READONLY file, unit 2, file " + dir.file("Output.dat"));
  EXPECT_EQ(read_file("Output.dat"), "old\r\n");
}

// A child process started in the background.
struct Child {
  pid_t pid = -1;
  std::string err_path;
  // Blocks until the child ends and folds both endings into one number: an exit gives its code, a
  // death by signal gives 128 plus the signal, so SIGKILL gives 137. Call it once per child, since
  // the wait reaps the process.
  int wait_status() {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Returns at once in the parent, while the child moves to cwd, sends stderr to a file there and
// discards stdout. Exit code 126 means the folder could not be entered, 127 that the program could
// not be executed. The caller must reap the child through wait_status.
Child start(const std::string& exe, const std::string& cwd) {
  Child c;
  c.err_path = cwd + "/stderr.txt";
  c.pid = fork();
  if (c.pid == 0) {
    // _exit ends the forked copy without running the test process's exit handlers or flushing its
    // inherited stdio buffers a second time.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    FILE* e = freopen(c.err_path.c_str(), "w", stderr);
    FILE* o = freopen("/dev/null", "w", stdout);
    (void)e;
    (void)o;
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

// Waits until `path` holds at least `bytes` bytes, for 60 seconds at most; a timeout is a test
// failure (the run stalled, or ended before writing that much). The child is not reaped here,
// so its exit status is still there for Child::wait_status.
void wait_for_output(const std::string& path, off_t bytes) {
  // The steady clock keeps the limit at 60 seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stays -1 until the file has been seen, which the failure message reports as missing.
  off_t size = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    // A failing stat is expected at first, as the child may not have created the file yet. With
    // bytes equal to 0 the wait therefore still lasts until the file exists.
    if (stat(path.c_str(), &st) == 0) {
      size = st.st_size;
      if (size >= bytes) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This failure is not fatal, so the caller goes on to kill and reap its child.
  ADD_FAILURE() << "timed out after 60 s waiting for " << path << " to hold " << bytes
                << " bytes; it holds " << size << (size < 0 ? " (missing)" : "");
}

// The suite makes one undisturbed run and keeps its output. Each test then repeats that run on the
// same inputs, interrupts it, and requires what is left to be a beginning of the undisturbed
// output.
class Interrupted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScratchDir dir;
    write_file("QUARVEL.dat", linear_grid());
    write_file("Input.dat", queries(kQueries));
    auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
    ASSERT_EQ(r.status, 0);
    // Copied to the heap because the scratch folder ends with this function, while the tests need
    // the text until the suite is torn down.
    full_output_ = new std::string(read_file("Output.dat"));
  }
  static void TearDownTestSuite() { delete full_output_; }

  // Starts a run, lets it write some records, sends `sig`, and checks what it left.
  void interrupt(int sig, int want_status, const char* want_line, off_t after_bytes) {
    ScratchDir dir;
    write_file("QUARVEL.dat", linear_grid());
    write_file("Input.dat", queries(kQueries));
    Child c = start(GRIDEVAL_EXE, dir.path());
    wait_for_output(dir.file("Output.dat"), after_bytes);
    // The child has not been reaped, so its pid still belongs to it even if it has already ended.
    // In that case the signal has no effect and the status check below fails.
    kill(c.pid, sig);
    // Waiting comes before reading, because only after the child's end is the file's content
    // final.
    EXPECT_EQ(c.wait_status(), want_status);
    std::string out = read_file("Output.dat");
    // A remainder would mean a torn record; the comparison below then checks that the whole
    // records are the right ones, in order.
    EXPECT_EQ(out.size() % 37, 0u);
    EXPECT_EQ(out, full_output_->substr(0, out.size()));
    // Null is passed for SIGKILL, which a process cannot catch and so cannot report.
    if (want_line) {
      EXPECT_EQ(first_line(read_file(c.err_path)), want_line);
    }
  }

  // A complete run writes 37,000,000 bytes, so a signal sent after the first 1000 records finds
  // plenty of work left.
  static constexpr int kQueries = 1000000;
  static std::string* full_output_;
};
std::string* Interrupted::full_output_ = nullptr;

TEST_F(Interrupted, ControlC) {
  // wait_status gives 130 both for an exit with that code and for a death by SIGINT, so it is the
  // message that shows the program handled the signal.
  interrupt(SIGINT, 130, "runerr: error (200): program aborting due to control-C event", 37 * 1000);
}
TEST_F(Interrupted, ControlBreak) {
  // An unhandled SIGQUIT would give 131, so status 1 shows that the program chose its own exit
  // code.
  interrupt(SIGQUIT, 1, "runerr: error (200): program aborting due to control-BREAK event", 37 * 1000);
}
TEST_F(Interrupted, WindowClose) {
  // Status 2 is again the program's own code; an unhandled SIGHUP would give 129.
  interrupt(SIGHUP, 2, "runerr: error (200): program aborting due to window-CLOSE event", 37 * 1000);
}
TEST_F(Interrupted, KillLeavesWholeRecordsOnly) {
  // A fresh record count each run; the seed goes with every failure message, so a failing run
  // can be repeated by seeding with it.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // At most 499999 records, or 18,499,963 bytes, which is just under half of the full output, so
  // the run should still be busy when the signal arrives.
  off_t after = 37 * static_cast<off_t>(rng() % 500000);
  interrupt(SIGKILL, 128 + SIGKILL, nullptr, after);
}

TEST(InterruptedTools, ControlCDuringATranscriptionKeepsWholeRecords) {
  ScratchDir dir;
  std::string matrix;
  for (int r = 0; r < 2000; ++r) {
    // The bound is inclusive: each row holds 521 numbers for the 520 columns requested below. A
    // complete run would write 1,040,000 records.
    for (int c = 0; c <= 520; ++c) matrix += std::to_string(r * 1000 + c) + " ";
    matrix += "\n";
  }
  write_file("matrix.dat", matrix);
  Child c;
  c.err_path = dir.file("stderr.txt");
  // There is no chdir here, unlike in start: the child inherits the scratch folder as its working
  // directory, and the column and row counts go in as arguments.
  c.pid = fork();
  if (c.pid == 0) {
    FILE* e = freopen(c.err_path.c_str(), "w", stderr);
    (void)e;
    execl(MATRIX2GRID_EXE, MATRIX2GRID_EXE, "520", "2000", static_cast<char*>(nullptr));
    _exit(127);
  }
  wait_for_output(dir.file("grid.dat"), 26 * 1000);
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait_status(), 130);
  EXPECT_EQ(first_line(read_file(c.err_path)), "runerr: error (200): program aborting due to control-C event");
  const std::string grid = read_file("grid.dat");
  // Fatal, so that the checks below work on at least 1000 records and not on an empty or missing
  // file.
  ASSERT_GE(grid.size(), 26u * 1000);
  EXPECT_EQ(grid.size() % 26, 0u);  // each record: a 24-column double field and CR LF
  EXPECT_EQ(grid.substr(0, 26), "  0.000000000000000E+000\r\n");
}

TEST(Concurrency, SecondWriterOfTheSameOutputIsRefused) {
  ScratchDir dir;
  write_file("QUARVEL.dat", linear_grid());
  // Two million queries keep the first run writing while the second one starts and is refused.
  write_file("Input.dat", queries(2000000));
  Child first = start(GRIDEVAL_EXE, dir.path());
  // One complete record proves that the first run has the output open before the second tries.
  wait_for_output(dir.file("Output.dat"), 37);
  auto r = testing_support::run_program(GRIDEVAL_EXE, {}, dir.path());
  // The first run has done its part once the second has ended, so it is killed and reaped before
  // the expectations instead of being left to finish.
  kill(first.pid, SIGKILL);
  first.wait_status();
  EXPECT_EQ(r.status, 30);
  EXPECT_EQ(first_line(r.err), "runerr: severe (30): open failure, unit 2, file " + dir.file("Output.dat"));
}

}  // namespace
