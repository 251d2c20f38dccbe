// How an option run of grideval hands its records to the system: in blocks of whole records by
// default, one write per record with --flush record. The bytes are the same either way; a
// conversation over pipes sees each answer before the next question; a stop, a full disk or an
// interrupt leaves whole records only, every record answered before it written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gridspline/records/records.h>
#include "tests/support/child.h"
#include "tests/support/test_support.h"

using namespace gridspline;

namespace {

using testing_support::ChildLaunch;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A 6 x 5 grid from 40 N, 8 E by 0.5 degrees.
std::string small_grid_text() {
  std::string t;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 6; ++i) {
      t += std::to_string(1500.0 + 250.0 * i - 90.0 * j + 7.5 * i * j) + "\n";
    }
  }
  return t;
}

std::vector<std::string> small(std::vector<std::string> more) {
  std::vector<std::string> args = {"--grid",   "small.txt", "--nodes", "6",      "5",
                                   "--origin", "40",        "8",       "--step", "0.5"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Query i: inside the grid, and now and then outside it (the record then says so).
std::string query(int i) {
  return std::to_string(39.5 + (i % 997) * 0.003) + " " + std::to_string(7.8 + (i % 1009) * 0.0027) +
         "\n";
}

std::string queries(int count) {
  std::string q;
  for (int i = 0; i < count; ++i) q += query(i);
  return q;
}

testing_support::ChildResult run(const std::vector<std::string>& args, const std::string& cwd,
                                 long long file_size_limit = -1) {
  ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.args = args;
  launch.cwd = cwd;
  launch.file_size_limit = file_size_limit;
  return testing_support::run_child(launch);
}

// Every line of `text` ends with a line feed, and it is where `full` begins.
void expect_whole_prefix(const std::string& text, const std::string& full) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text.size() << " bytes";
  EXPECT_EQ(text, full.substr(0, text.size()));
}

TEST(GridevalFlush, BlocksAndOneWritePerRecordGiveTheSameBytes) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", queries(20000));  // several blocks
  for (const char* format : {"fixed", "full"}) {
    for (const bool to_stdout : {false, true}) {
      SCOPED_TRACE(std::string(format) + (to_stdout ? ", standard output" : ", file"));
      std::string got[2];
      std::string said[2];  // the closing line on what was not answered whole, if any
      int k = 0;
      for (const char* flush : {"record", "block"}) {
        const auto r = run(small({"--input", "q.dat", "--output", to_stdout ? "-" : "out.txt",
                                  "--format", format, "--flush", flush}),
                           dir.path());
        EXPECT_EQ(r.status, 0);
        said[k] = r.err;
        got[k++] = to_stdout ? r.out : read_file("out.txt");
      }
      EXPECT_EQ(std::count(got[0].begin(), got[0].end(), '\n'), 20000);
      EXPECT_EQ(got[1], got[0]);
      EXPECT_EQ(said[1], said[0]);
    }
  }
  // Block writes are the option run's default.
  const auto r = run(small({"--input", "q.dat", "--output", "default.txt"}), dir.path());
  EXPECT_EQ(r.status, 0);
  const auto b = run(small({"--input", "q.dat", "--output", "record.txt", "--flush", "record"}),
                     dir.path());
  EXPECT_EQ(read_file("default.txt"), read_file("record.txt"));
}

// A child reading its queries from a pipe the test writes.
struct Conversation {
  Conversation(const std::vector<std::string>& args, const std::string& cwd) {
    int to[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;  // the child must not hold the write end
    ChildLaunch launch;
    launch.exe = GRIDEVAL_EXE;
    launch.args = args;
    launch.cwd = cwd;
    launch.in = ChildLaunch::Stream::Fd;
    launch.in_fd = to[0];
    child = std::make_unique<testing_support::Child>(launch);
    ::close(to[0]);
    in = to[1];
  }
  ~Conversation() {
    if (in >= 0) ::close(in);
  }
  std::unique_ptr<testing_support::Child> child;
  int in = -1;
};

// Waits for `path` to hold `want`; false after 20 s.
bool file_becomes(const std::string& path, const std::string& want) {
  for (int i = 0; i < 20000; ++i) {
    if (testing_support::file_exists(path) && read_file(path) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Each answer reaches the file before the run waits for the next query, also when the wait
// comes in the middle of a query whose first line was already there; an interrupt while it
// waits then leaves every answer.
TEST(GridevalFlush, AConversationOverAPipeSeesEachAnswerBeforeTheNextQuestion) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  const std::vector<std::string> parts = {"40 8\n", "41.3 9.7\n42\n", "10.5\n", "39.9 9\n"};
  std::string all;
  for (const auto& p : parts) all += p;
  write_file("q.dat", all);
  for (const int sig : {0, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    for (const char* format : {"fixed", "full"}) {
      SCOPED_TRACE(format);
      ASSERT_EQ(run(small({"--input", "q.dat", "--output", "whole.txt", "--format", format}),
                    dir.path())
                    .status,
                0);
      const std::string whole = read_file("whole.txt");
      std::vector<std::string> answers;
      for (std::size_t at = 0; at < whole.size();) {
        const std::size_t lf = whole.find('\n', at);
        answers.push_back(whole.substr(0, lf + 1));
        at = lf + 1;
      }
      ASSERT_EQ(answers.size(), 4u);
      ::unlink("out.txt");
      Conversation c(small({"--input", "-", "--output", "out.txt", "--format", format,
                            "--flush", "block"}),
                     dir.path());
      ASSERT_GE(c.in, 0);
      std::size_t answered = 0;
      for (const auto& p : parts) {
        ASSERT_EQ(::write(c.in, p.data(), p.size()), static_cast<ssize_t>(p.size()));
        ++answered;
        ASSERT_TRUE(file_becomes("out.txt", answers[answered - 1]))
            << "answer " << answered << " not written while the run waits";
      }
      if (sig != 0) {
        ::kill(c.child->pid(), sig);
        const auto r = c.child->finish();
        EXPECT_EQ(r.status, sig == SIGINT ? 130 : 143);
        EXPECT_EQ(read_file("out.txt"), whole);
      } else {
        ::close(c.in);
        c.in = -1;
        const auto r = c.child->finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file("out.txt"), whole);
      }
    }
  }
}

// A malformed query after several blocks: the stop, with every record before it written.
TEST(GridevalFlush, AStopMidRunWritesTheRecordsBeforeIt) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", queries(9000) + "40 x\n" + queries(10));
  std::string got[2];
  int k = 0;
  for (const char* flush : {"record", "block"}) {
    SCOPED_TRACE(flush);
    const auto r =
        run(small({"--input", "q.dat", "--output", "out.txt", "--flush", flush}), dir.path());
    EXPECT_EQ(r.status, rec::kSyntaxStop);
    EXPECT_EQ(testing_support::first_line(r.err),
              "runerr: severe (59): free-form I/O syntax error, unit 1, file " + dir.file("q.dat") +
                  ", record 9001");
    got[k++] = read_file("out.txt");
  }
  EXPECT_EQ(got[0].size(), 9000u * 37);
  EXPECT_EQ(got[1], got[0]);
}

// A file-size limit in the middle of a block: the write-error stop, and the file holds the
// whole records that fitted, as with one write per record.
TEST(GridevalFlush, AFullFileLeavesWholeRecordsAndTheWriteErrorStop) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  write_file("q.dat", queries(20000));
  for (const char* format : {"fixed", "full"}) {
    SCOPED_TRACE(format);
    std::string got[2];
    int k = 0;
    for (const char* flush : {"record", "block"}) {
      SCOPED_TRACE(flush);
      const auto r = run(small({"--input", "q.dat", "--output", "out.txt", "--format", format,
                                "--flush", flush}),
                         dir.path(), 100000);
      EXPECT_EQ(r.status, rec::kWriteErrorStop);
      EXPECT_EQ(testing_support::first_line(r.err),
                "runerr: severe (38): error during write, unit 2, file " + dir.file("out.txt"));
      got[k++] = read_file("out.txt");
    }
    ASSERT_EQ(run(small({"--input", "q.dat", "--output", "all.txt", "--format", format}),
                  dir.path())
                  .status,
              0);
    expect_whole_prefix(got[0], read_file("all.txt"));
    EXPECT_GT(got[0].size(), 100000u - 64);
    EXPECT_EQ(got[1], got[0]);
  }
}

// Interrupted while it computes, the run leaves whole records only, the ones it had kept back
// included.
TEST(GridevalFlush, AnInterruptMidRunLeavesWholeRecords) {
  ScratchDir dir;
  write_file("small.txt", small_grid_text());
  constexpr int kQueries = 1000000;
  write_file("q.dat", queries(kQueries));
  ASSERT_EQ(run(small({"--input", "q.dat", "--output", "all.txt"}), dir.path()).status, 0);
  const std::string all = read_file("all.txt");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ::unlink("out.txt");
    ChildLaunch launch;
    launch.exe = GRIDEVAL_EXE;
    launch.args = small({"--input", "q.dat", "--output", "out.txt"});
    launch.cwd = dir.path();
    testing_support::Child c(launch);
    ASSERT_TRUE(testing_support::wait_for_size(dir.file("out.txt"), 1));
    ::kill(c.pid(), sig);
    const auto r = c.finish();
    EXPECT_EQ(r.status, sig == SIGINT ? 130 : 143);
    EXPECT_EQ(testing_support::first_line(r.err),
              sig == SIGINT ? "runerr: error (200): program aborting due to control-C event"
                            : "runerr: error (200): program aborting due to a termination "
                              "request");
    const std::string out = read_file("out.txt");
    EXPECT_GT(out.size(), 0u);
    EXPECT_EQ(out.size() % 37, 0u);
    expect_whole_prefix(out, all);
  }
}

}  // namespace
