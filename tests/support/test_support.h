// Helpers shared by the test suites: a scratch directory, file contents, output capture around
// an in-process statement, and running one of the programs as a child process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Creates a fresh directory under the system's temporary folder and makes it the current
// directory; restores the previous directory and removes the scratch one on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // The full path of `name` inside the scratch directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// What an in-process statement printed and how it ended.
struct Captured {
  std::string out;         // bytes written to standard output (fd 1)
  std::string err;         // bytes written to standard error (fd 2)
  int stop = 0;            // message number of the gridspline::rec::Stop raised, 0 if none
  int abort_status = -1;   // status of the gridspline::rec::RunAbort raised, -1 if none
  std::string stop_line;   // the stop's message line, if any
};

// Runs `statement` with fd 1 and fd 2 redirected to files. A gridspline::rec::Stop or gridspline::rec::RunAbort is
// caught; every unit is closed afterwards, as the end of a run would.
Captured capture(const std::function<void()>& statement);

// A finished child process.
struct ProcResult {
  int status = -1;         // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs `exe` with `args` in directory `cwd`, standard input from /dev/null.
ProcResult run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::string& cwd);

// The first line of `text` without its line end ("" if none).
std::string first_line(const std::string& text);

// Expected free-form output: the records as written, each followed by CR LF.
std::string records(const std::vector<std::string>& lines);
// A single in fixed form: the digits right-justified in 11 characters, then 4 blanks.
std::string fixed(const std::string& digits);
// An integer field: right-justified in 12 characters.
std::string int12(long long v);

}  // namespace testing_support
