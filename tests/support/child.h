// A program started the way a hostile user or an unlucky operator starts it: with standard
// streams closed or connected to pipes whose reader has gone, with signals its parent ignored,
// under resource limits, in a folder that no longer exists. The run is bounded by a timeout, so
// a program that hangs fails its test instead of hanging the suite. Header only: the test
// executables that need it include it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ChildLaunch {
  enum class Stream { Capture, Closed, DevNull, BrokenPipe, Fd };

  std::string exe;
  std::vector<std::string> args;
  std::string cwd;
  Stream in = Stream::DevNull;  // Capture reads /dev/null too
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  int in_fd = -1;                      // Stream::Fd: what the child reads as standard input
  long long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, -1 for none
  long long address_space_limit = -1;  // RLIMIT_AS in bytes, -1 for none
  std::vector<int> ignored_signals;    // left ignored across exec, as nohup or a shell does
  bool remove_cwd = false;             // the (empty) folder is removed once the child is in it
  std::vector<std::string> env;        // NAME=value entries added to the environment
  int timeout_seconds = 60;
};

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  int exec_errno = 0;  // errno of a failed execv (the child then exits 127)
  std::string out;
  std::string err;
};

namespace child_detail {

inline std::string slurp_fd(int fd) {
  std::string s;
  if (fd < 0) return s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

inline int capture_file() {
  char name[] = "/tmp/gridchild-XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd >= 0) ::unlink(name);
  return fd;
}

// In the child, between fork and exec: put `fd` on `target` as `mode` asks.
inline void place(ChildLaunch::Stream mode, int target, int capture, int given) {
  switch (mode) {
    case ChildLaunch::Stream::Capture:
      if (target == 0) {
        const int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
      } else {
        ::dup2(capture, target);
      }
      break;
    case ChildLaunch::Stream::Closed:
      ::close(target);
      break;
    case ChildLaunch::Stream::DevNull: {
      const int n = ::open("/dev/null", O_RDWR);
      ::dup2(n, target);
      if (n != target) ::close(n);
      break;
    }
    case ChildLaunch::Stream::BrokenPipe: {
      int p[2];
      if (::pipe(p) != 0) ::_exit(125);
      ::close(p[0]);  // the reader is gone before the first write
      ::dup2(p[1], target);
      ::close(p[1]);
      break;
    }
    case ChildLaunch::Stream::Fd:
      ::dup2(given, target);
      break;
  }
}

}  // namespace child_detail

// A started child; `finish` waits for it (killing it at the timeout) and collects its output.
class Child {
 public:
  explicit Child(const ChildLaunch& launch) : spec_(launch) {
    out_fd_ = child_detail::capture_file();
    err_fd_ = child_detail::capture_file();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    // Built before the fork: between fork and exec the child only makes system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec_.exe.c_str()));
    for (const auto& a : spec_.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : spec_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      // The test process may ignore SIGPIPE; the program must start as a shell starts it.
      for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
      for (int s : spec_.ignored_signals) ::signal(s, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(spec_.cwd.c_str()) != 0) ::_exit(126);
      if (spec_.remove_cwd && ::rmdir(spec_.cwd.c_str()) != 0) ::_exit(124);
      child_detail::place(spec_.in, 0, -1, spec_.in_fd);
      child_detail::place(spec_.out, 1, out_fd_, -1);
      child_detail::place(spec_.err, 2, err_fd_, -1);
      if (spec_.in_fd > 2) ::close(spec_.in_fd);
      if (spec_.file_size_limit >= 0) {
        const rlimit l{static_cast<rlim_t>(spec_.file_size_limit),
                       static_cast<rlim_t>(spec_.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &l);
      }
      if (spec_.address_space_limit >= 0) {
        const rlimit l{static_cast<rlim_t>(spec_.address_space_limit),
                       static_cast<rlim_t>(spec_.address_space_limit)};
        ::setrlimit(RLIMIT_AS, &l);
      }
      ::execve(spec_.exe.c_str(), argv.data(), envp.data());
      const int e = errno;
      ssize_t w = ::write(report[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    }
    ::close(report[1]);
    exec_pipe_ = report[0];
  }
  ~Child() {
    if (!finished_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, exec_pipe_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not exited (it stays unreaped, so its status is kept).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  ChildResult finish() {
    if (finished_) return result_;
    finished_ = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(spec_.timeout_seconds);
    int st = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) break;
      if (got < 0) return result_;
      if (std::chrono::steady_clock::now() > deadline) {
        result_.timed_out = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    int e = 0;
    if (::read(exec_pipe_, &e, sizeof e) == static_cast<ssize_t>(sizeof e)) result_.exec_errno = e;
    result_.out = child_detail::slurp_fd(out_fd_);
    result_.err = child_detail::slurp_fd(err_fd_);
    return result_;
  }

 private:
  ChildLaunch spec_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int exec_pipe_ = -1;
  bool finished_ = false;
  ChildResult result_;
};

inline ChildResult run_child(const ChildLaunch& launch) { return Child(launch).finish(); }

// Waits until `path` holds at least `bytes` bytes, for `seconds` at most; false at the deadline.
inline bool wait_for_size(const std::string& path, long long bytes, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Writes `data` to `fd` (a pipe's write end, which it owns) from a thread, then closes it.
class PipeFeeder {
 public:
  PipeFeeder(int fd, std::string data)
      : data_(std::move(data)), thread_([this, fd] {
          const char* p = data_.data();
          std::size_t left = data_.size();
          while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;  // the reader went away (SIGPIPE is ignored by the suite)
            p += n;
            left -= static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  ~PipeFeeder() { join(); }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string data_;
  std::thread thread_;
};

// Writes `data` into the FIFO `path` once a reader has opened it, then closes it. Gives up
// after `seconds` when no reader comes, so a program that fails early does not hang the test.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string data, int seconds = 30)
      : data_(std::move(data)), thread_([this, path, seconds] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
          int fd = -1;
          while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ::fcntl(fd, F_SETFL, 0);  // blocking from here on
          const char* p = data_.data();
          std::size_t left = data_.size();
          while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
          }
          ::close(fd);
        }) {}
  ~FifoWriter() { join(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string data_;
  std::thread thread_;
};

}  // namespace testing_support
