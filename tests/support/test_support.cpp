/*
 * Gives tests an isolated working directory, byte-exact file access and two ways to collect what
 * code prints. A scratch directory changes the current directory of the whole process, so relative
 * paths used by a test resolve inside it until it is destroyed. Both in-process capture and child
 * runs send output to unlinked temporary files and read them back from the start once the work has
 * ended. The small formatters at the end build expected text to compare with that output.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gridspline/records/records.h>

using namespace gridspline;

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "gridtest-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

ScratchDir::~ScratchDir() {
  // Units are closed before the directory they may have files in is left and removed.
  rec::close_all();
  std::error_code ec;
  fs::current_path(previous_, ec);
  // Tests may have made files read-only or unreadable; give the owner access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Setting permissions follows links, so a link is skipped to leave its target, perhaps outside
    // the scratch directory, unchanged.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

namespace {

// Redirects one descriptor to a temporary file for the lifetime of the object.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd) {
    char name[] = "/tmp/gridcap-XXXXXX";
    tmp_ = mkstemp(name);
    if (tmp_ < 0) throw std::runtime_error("mkstemp failed");
    // The nameless file lives on until its last descriptor is closed.
    unlink(name);
    saved_ = dup(fd_);
    dup2(tmp_, fd_);
  }
  ~Redirect() { restore(); }
  std::string finish() {
    restore();
    std::string out;
    char buf[65536];
    // The duplicated descriptor shares its offset with tmp_, which therefore stands at the end of
    // the output.
    lseek(tmp_, 0, SEEK_SET);
    for (ssize_t n; (n = read(tmp_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(tmp_);
    tmp_ = -1;
    return out;
  }

 private:
  void restore() {
    // Clearing saved_ makes a second call harmless: finish() restores first, then the destructor
    // calls this again.
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int tmp_ = -1;
  int saved_ = -1;
};

}  // namespace

Captured capture(const std::function<void()>& statement) {
  Captured c;
  Redirect out(1);
  Redirect err(2);
  try {
    statement();
  } catch (const rec::Stop& s) {
    c.stop = s.number();
    c.stop_line = s.message_line();
  } catch (const rec::RunAbort& a) {
    c.abort_status = a.exit_status();
  }
  // Closing comes before finish(), so anything written while units close is still captured.
  rec::close_all();
  c.out = out.finish();
  c.err = err.finish();
  return c;
}

namespace {

std::string slurp(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

ProcResult run_program(const std::string& exe, const std::vector<std::string>& args,
                       const std::string& cwd) {
  // Output goes to unlinked temporary files, so a large output cannot block the child.
  char out_name[] = "/tmp/gridout-XXXXXX";
  char err_name[] = "/tmp/griderr-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  pid_t pid = fork();
  if (pid == 0) {
    // Status 126 means the directory could not be entered, 127 that the program could not be
    // started. _exit keeps the child from flushing stdio buffers copied from the parent.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A relative exe resolves against cwd, since the directory has already changed.
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ProcResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = slurp(out_fd);
  r.err = slurp(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  // Without a newline, end is npos and the whole text is taken.
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string records(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string fixed(const std::string& digits) {
  // Digits may have at most 11 characters, as the unsigned subtraction would wrap; "1.5" gets 8
  // blanks before and 4 after, 15 characters in all.
  return std::string(11 - digits.size(), ' ') + digits + "    ";
}

std::string int12(long long v) {
  std::string s = std::to_string(v);
  // The sign counts toward the width: -42 gets 9 leading blanks.
  return std::string(12 - s.size(), ' ') + s;
}

}  // namespace testing_support
