// The child process a grid reader's library runs in.
#include <gridspline/grid/detail/child_reading.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <gridspline/spline/thread_pool.h>

namespace gridspline::grid::detail {

// Runs a reading body in a forked child and carries its frames, or its failure, back to the
// parent. child_reading forks; child_main sets the limits, runs the body and turns its exceptions
// into frames, which next_frame reads through child_process against a deadline. The child's
// processor limit and the parent's deadline come from the same budget, so values_known must
// announce a new one through the pipe. A reader ends with finish after its last frame, or throws
// broken when the report breaks off. page_taker stands beside this: it readies the parent's buffer
// while the pipe is read.
std::uint64_t open_budget(std::uint64_t file_size) { return kOpenSeconds + (file_size >> 25); }

// For 256 MiB of values this gives 4 + 16 = 20 seconds.
std::uint64_t value_budget(std::uint64_t value_bytes) {
  return kValueSeconds + (value_bytes >> 24);
}

// A budget of 4 seconds of processor time gives 46 of real time: a child waiting for the disk or
// for a processor uses up none of its budget meanwhile.
std::chrono::seconds wall_budget(std::uint64_t cpu) {
  return std::chrono::seconds(30 + 4 * std::min<std::uint64_t>(cpu, std::uint64_t{1} << 40));
}

// ---------------------------------------------------------------------------------------------
// sanitizer_log

sanitizer_log::sanitizer_log() {
  // Made before the fork, so that both processes hold the same memory file. In other builds fd_
  // stays -1, and judge returns at once.
  if (kSanitized) fd_ = ::memfd_create("grid-reader-log", MFD_CLOEXEC);
}

sanitizer_log::~sanitizer_log() {
  if (fd_ >= 0) ::close(fd_);
}

void sanitizer_log::attach(int null) const {
  if (fd_ >= 0) {
    ::dup2(fd_, 2);
  } else if (null >= 0) {
    ::dup2(null, 2);
  }
}

void sanitizer_log::judge() const {
  if (fd_ < 0) return;
  std::string text;
  char buf[4096];
  // The child's writes moved the file offset the two processes share; pread takes its own and so
  // reads from the start.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // Returning leaves the death to broken(), which words it as a refusal of the file.
  if (text.empty() || !ours(text)) return;
  (void)!::write(2, text.data(), text.size());
  std::abort();
}

bool sanitizer_log::ours(const std::string& text) {
  if (text.find("runtime error:") != std::string::npos) return true;
  std::size_t at = 0;
  // Walks the stack frames in order; the first one outside the sanitizer's run-time decides. `at`
  // moves to the end of the line, so that a frame is not looked at twice.
  while ((at = text.find("    #", at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    const std::string frame = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end;
    if (frame.find("sanitizer") != std::string::npos ||
        frame.find("__interceptor_") != std::string::npos) {
      continue;
    }
    return frame.find(".so") == std::string::npos;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// report_writer

void report_writer::bytes(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // SIGPIPE is ignored in the child, so a parent that is gone shows up here as a failed write.
    // _exit skips the exit handlers and destructors inherited from the parent.
    if (w <= 0) ::_exit(kChildLostParent);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void report_writer::text(std::string_view s) {
  // Cut to the length child_process::text accepts; a longer one would be taken for a broken
  // report.
  const std::size_t n = std::min<std::size_t>(s.size(), kMaxReportString);
  u64(n);
  bytes(s.data(), n);
}

void report_writer::text(std::string_view a, std::string_view b, std::string_view c) {
  const std::size_t total = a.size() + b.size() + c.size();
  // Too long together, only the first piece is sent, so that the length written still matches the
  // bytes that follow.
  if (total > kMaxReportString) return text(a);
  u64(total);
  bytes(a.data(), a.size());
  bytes(b.data(), b.size());
  bytes(c.data(), c.size());
}

// ---------------------------------------------------------------------------------------------
// child_limits

child_limits::child_limits(std::uint64_t file_size) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // a crash leaves no core file behind
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::getrlimit(RLIMIT_AS, &user_as_);
  // A forked child starts with all the parent's mappings, so the caps are counted from this size.
  // A fixed cap could already be exceeded by a parent that maps a lot.
  mapped_at_start_ = mapped_bytes();
  cpu(open_budget(file_size));
  address_space(kOpenHeadroom);
}

void child_limits::cpu(std::uint64_t seconds) {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_CPU, &r) != 0) return;
  const rlim_t want = static_cast<rlim_t>(seconds);
  // Only the soft limit changes. The hard one stays, since an unprivileged process could not raise
  // it again when values_known asks for more. Passing the soft limit raises SIGXCPU, which
  // child_failure tells from a crash.
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
  ::setrlimit(RLIMIT_CPU, &r);
}

void child_limits::address_space(std::uint64_t headroom) {
  if (mapped_at_start_ == 0) return;  // unknown: only the user's limit applies
  std::uint64_t cap = 0;
  // A sum past 64 bits becomes the largest value instead of wrapping round to a tiny cap.
  if (__builtin_add_overflow(mapped_at_start_, headroom, &cap)) cap = ~std::uint64_t{0};
  const bool user_limited = user_as_.rlim_cur != RLIM_INFINITY;
  // With 2 GiB mapped at the start and 1 GiB of headroom the cap is 3 GiB: it binds under a user's
  // limit of 8 GiB, but a limit of 2.5 GiB stays in force and leaves this false.
  own_cap_binds_ = !user_limited || cap < static_cast<std::uint64_t>(user_as_.rlim_cur);
  // Starts from the limit read at construction, not the current one, so a later call can widen
  // what an earlier one narrowed.
  struct rlimit r = user_as_;
  if (own_cap_binds_) r.rlim_cur = static_cast<rlim_t>(cap);
  ::setrlimit(RLIMIT_AS, &r);
}

std::uint64_t child_limits::mapped_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::uint64_t pages = 0;
  // The first field of statm is the process's whole size in pages, and from_chars stops at the
  // blank after it: 5000 pages of 4096 bytes give 20480000. A failure gives 0, which address_space
  // takes as unknown.
  const auto r = std::from_chars(text, text + n, pages);
  if (r.ec != std::errc()) return 0;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------------------------
// child_context

void child_context::values_known(std::uint64_t value_bytes) {
  // The limit counts all the processor time since the child began, so the opening's share stays
  // in: a 320 MiB file (4 + 10) with 256 MiB of values (4 + 16) gets 34 seconds.
  const std::uint64_t cpu = open_budget(file_size_) + value_budget(value_bytes);
  // The parent keeps to the opening deadline until next_frame has read this.
  report_.tag(kFrameBudget);
  report_.u64(cpu);
  limits_.cpu(cpu);
  std::uint64_t headroom = 0;
  // 512 MiB of values give 1 GiB plus the opening's 1 GiB. Either step overflowing asks for the
  // largest headroom.
  if (__builtin_mul_overflow(value_bytes, std::uint64_t{2}, &headroom) ||
      __builtin_add_overflow(headroom, kOpenHeadroom, &headroom)) {
    headroom = ~std::uint64_t{0};
  }
  limits_.address_space(headroom);
  // From here on a std::bad_alloc is sent as the user's memory running out, even under our own
  // cap.
  opening_ = false;
}

// ---------------------------------------------------------------------------------------------
// child_signal_default

child_signal_default::child_signal_default() {
  if (::sigaction(SIGCHLD, nullptr, &old_) != 0) return;
  // A handler, or the default without SA_NOCLDWAIT, leaves an ended child to be waited for, so
  // nothing is changed and the destructor restores nothing.
  if (old_.sa_handler != SIG_IGN && (old_.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  changed_ = ::sigaction(SIGCHLD, &dfl, nullptr) == 0;
}

child_signal_default::~child_signal_default() {
  if (changed_) ::sigaction(SIGCHLD, &old_, nullptr);
}

// ---------------------------------------------------------------------------------------------
// child_process

child_process::child_process(pid_t pid, int fd, std::uint64_t cpu)
    : pid_(pid), fd_(fd), start_(std::chrono::steady_clock::now()) {
  budget(cpu);
}

child_process::~child_process() {
  // Still positive only if nobody has waited yet. Once a child is reaped its number may belong to
  // another process, which must not be killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(fd_);
}

void child_process::budget(std::uint64_t cpu) {
  cpu_ = cpu;
  // Counted from the child's start, not from now: a new budget replaces the old one and covers the
  // child's whole life.
  deadline_ = start_ + wall_budget(cpu);
}

bool child_process::bytes(void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      ::kill(pid_, SIGKILL);
      return false;
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    // Waits a minute at most, which also keeps the count within an int; the loop then looks at the
    // deadline again.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return false;
    // Neither a timeout nor an interrupted poll is a failure by itself.
    if (ready <= 0) continue;
    // May bring fewer than `n` bytes, as a pipe hands over what it holds; the loop asks for the
    // rest.
    const ssize_t got = ::read(fd_, p, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe: the child is gone with the item incomplete.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool child_process::text(std::string& s) {
  std::uint64_t n = 0;
  // The length comes from the child, so it is checked before resize allocates that much.
  if (!u64(n) || n > kMaxReportString) return false;
  s.resize(static_cast<std::size_t>(n));
  return bytes(s.data(), s.size());
}

int child_process::wait() {
  // A child can be reaped only once; a second call gives -1, which child_failure words as a lost
  // process.
  if (pid_ <= 0) return -1;
  int status = -1;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  // Tells the destructor that there is nothing left to kill or wait for.
  pid_ = -1;
  return status;
}

std::string child_failure(const child_process& child, int status, std::string_view library) {
  const std::string damaged = "; the file is damaged";
  const std::string lib(library);
  // Asked first: a child killed at the deadline died of SIGKILL and would otherwise be described
  // as a crash.
  if (child.timed_out()) {
    return lib + " did not finish reading it within " +
           std::to_string(wall_budget(child.cpu_budget()).count()) + " seconds" + damaged;
  }
  if (status != -1 && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU) {
      return lib + " did not finish reading it within " + std::to_string(child.cpu_budget()) +
             " seconds of processor time" + damaged;
    }
    const char* name = ::strsignal(sig);
    return lib + " crashed reading it (signal " + std::to_string(sig) +
           (name != nullptr ? std::string(", ") + name : std::string()) + ")" + damaged;
  }
  if (status != -1 && WIFEXITED(status)) {
    return "the process reading it ended with status " + std::to_string(WEXITSTATUS(status)) +
           " before it reported";
  }
  return "the process reading it was lost";
}

// ---------------------------------------------------------------------------------------------
// child_reading

namespace {

// The child: console events and crashes take their default course (the parent has its own
// handlers, which must not run here), descriptors 0 and 1 (and 2, but in sanitizer builds) lead
// to /dev/null, the limits are set, and the report goes to `out`. Never returns.
[[noreturn]] void child_main(const std::string& path, std::uint64_t file_size, int out,
                             pid_t parent, const sanitizer_log& log,
                             const child_reading::body_type& body) {
  // A parent that ends (an interrupt's _exit) takes its reader along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // A parent that ended before the prctl call sends no death signal, but the child then has
  // another parent, which shows here.
  if (::getppid() != parent) ::_exit(report_writer::kChildLostParent);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                  SIGABRT}) {
    ::signal(sig, SIG_DFL);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The signal mask is inherited through fork; a signal the parent had blocked would stay pending
  // here instead of taking its course.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  log.attach(null);
  report_writer report(out);
  child_limits limits(file_size);
  child_context context(report, limits, file_size);
  try {
    // Under a tight limit of the user's, the library would fail in ways that look like damage.
    void* probe = ::mmap(nullptr, kStartProbe, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // The probe takes address space but no memory. Its failure goes the way of a refused
    // allocation in the body, out as a memory frame.
    if (probe == MAP_FAILED) throw std::bad_alloc();
    ::munmap(probe, kStartProbe);
    body(context);
  } catch (const grid_file_error& e) {
    // Caught ahead of std::exception, so that the message travels as it stands, without the path
    // put before it again.
    report.tag(kFrameRefused);
    report.text(e.what());
  } catch (const std::bad_alloc&) {
    // Our cap on opening holds a sound file easily; a file that needs more is damaged. Past
    // that, or under the user's own limit, memory ran out.
    report.tag(kFrameMemory);
    // The parent turns 1 into a refusal of the file and 0 into std::bad_alloc.
    const unsigned char ours = context.opening() && limits.own_cap_binds() ? 1 : 0;
    report.bytes(&ours, 1);
  } catch (const std::exception& e) {
    report.tag(kFrameRefused);
    report.text(path, ": cannot be read: ", e.what());
  }
  ::_exit(0);
}

}  // namespace

child_reading::child_reading(const std::string& path, std::string_view library,
                             std::uint64_t file_size, const body_type& body)
    : path_(path), library_(library) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (errno == ENOMEM) throw std::bad_alloc();
    throw grid_file_error(path + ": cannot start reading it: " + std::strerror(errno));
  }
  // A large grid's values come through here: a wider pipe wakes each side far less often.
  // Refused (an unprivileged user past the system's total for pipes), the default serves.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kReportPipeBytes);
  // Taken before the fork, for the child to compare with its getppid().
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The child gives up its copy of the reading end; holding it would keep the pipe open after the
  // parent's death, and a write could block instead of failing.
  if (pid == 0) {
    ::close(fds[0]);
    // Never returns, so the child does not run on into the parent's code.
    child_main(path, file_size, fds[1], parent, log_, body);
  }
  // Saved before close can overwrite it. The parent must close its writing end, or it would never
  // see the end of the pipe when the child dies.
  const int fork_errno = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (fork_errno == ENOMEM) throw std::bad_alloc();
    throw grid_file_error(path + ": cannot start a process to read it: " +
                          std::strerror(fork_errno));
  }
  child_ = std::make_unique<child_process>(pid, fds[0], open_budget(file_size));
}

// Members go in reverse order: child_ kills and reaps a child still running before log_ closes its
// file and sigchld_ puts the old SIGCHLD action back.
child_reading::~child_reading() = default;

grid_file_error child_reading::broken() {
  // Waits first, so that the log is complete when judge reads it.
  const int status = child_->wait();
  log_.judge();
  // AddressSanitizer ends a process with status 1 by default, which child_failure would describe
  // as an ordinary exit.
  if (kSanitized && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    return grid_file_error(path_ + ": " + library_ +
                           " crashed reading it (a fault the sanitizer caught); the file is "
                           "damaged");
  }
  return grid_file_error(path_ + ": " + child_failure(*child_, status, library_));
}

unsigned char child_reading::next_frame() {
  // Tags are 0 to 255, so -1 can stand for no tag put back.
  if (pending_ >= 0) {
    const auto tag = static_cast<unsigned char>(pending_);
    pending_ = -1;
    return tag;
  }
  for (;;) {
    unsigned char tag = 0;
    if (!child_->bytes(&tag, 1)) throw broken();
    if (tag == kFrameBudget) {
      std::uint64_t cpu = 0;
      if (!child_->u64(cpu)) throw broken();
      // Moves the deadline before anything more is read; the reader does not see this frame.
      child_->budget(cpu);
      continue;
    }
    if (tag == kFrameRefused) {
      std::string message;
      if (!child_->text(message)) throw broken();
      // The refusal is the child's last frame, so it is about to leave and is reaped before the
      // throw.
      child_->wait();
      throw grid_file_error(message);
    }
    if (tag == kFrameMemory) {
      unsigned char ours = 0;
      if (!child_->bytes(&ours, 1)) throw broken();
      child_->wait();
      if (ours == 0) throw std::bad_alloc();
      throw grid_file_error(path_ + ": opening it took more memory than any sound file of its "
                            "size needs; the file is damaged");
    }
    return tag;
  }
}

void child_reading::finish() {
  const int status = child_->wait();
  // Having received all the frames is not enough: a child that crashes after sending them, say
  // while the library closes the file, still has its reading refused.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw grid_file_error(path_ + ": " + child_failure(*child_, status, library_));
  }
}

// ---------------------------------------------------------------------------------------------
// page_taker

namespace {

// A fresh page costs its zeroing (and, in a virtual machine, the host's own fault): far more
// than taking it. 2 MiB units keep a huge page to one thread; thread t takes units t, t + T,
// t + 2T..., so that the pages are taken from the front on, as fast as all the threads
// together go, ahead of the reading that fills them in order.
constexpr std::size_t kUnitBytes = std::size_t{2} << 20;

template <class Take>
void take_units(std::size_t units, spline::thread_pool& pool, const Take& take) {
  // No more threads than units: 3 units on 8 threads use 3.
  const std::size_t threads = std::min<std::size_t>(pool.size(), units);
  pool.for_each_slice(threads, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      // With 10 units and 4 threads, t = 1 takes units 1, 5 and 9.
      for (std::size_t u = t; u < units; u += threads) take(u);
    }
  });
}

}  // namespace

page_taker::page_taker(double* values, std::size_t n, spline::thread_pool* pool) {
  if (pool == nullptr || pool->size() < 2 || n == 0) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(values);
  const std::uintptr_t to = from + n * sizeof(double);
  // Whole pages only: the block's own (a large block is a mapping of its own, so all of it).
  const std::uintptr_t first = (from + static_cast<std::uintptr_t>(page) - 1) &
                               ~(static_cast<std::uintptr_t>(page) - 1);
  // The start is rounded up and the end down, so a page shared with other data is left alone: with
  // pages of 4096 bytes, a block from 5000 to 20000 gives 8192 to 16384.
  const std::uintptr_t last = to & ~(static_cast<std::uintptr_t>(page) - 1);
  if (last <= first) return;
  const std::size_t bytes = last - first;
  // Rounded up: 5 MiB make 3 units, the last of 1 MiB.
  const std::size_t units = (bytes + kUnitBytes - 1) / kUnitBytes;
#if defined(MADV_POPULATE_WRITE)
  // Asked of the first unit on this thread: a kernel without it says so at once.
  if (::madvise(reinterpret_cast<void*>(first), std::min(bytes, kUnitBytes),
                MADV_POPULATE_WRITE) == 0) {
    try {
      // The lambda copies the addresses and the pool's pointer, so the block and the pool must
      // outlive this object, whose destructor joins the thread.
      thread_ = std::thread([=] {
        take_units(units, *pool, [&](std::size_t u) {
          // The call that tested for support has already taken this unit.
          if (u == 0) return;
          const std::uintptr_t at = first + u * kUnitBytes;
          (void)::madvise(reinterpret_cast<void*>(at), std::min(kUnitBytes, last - at),
                          MADV_POPULATE_WRITE);
        });
      });
    } catch (const std::system_error&) {
      // No thread to be had (a limit on processes): the reading faults the pages in itself.
    }
    return;
  }
#endif
  take_units(units, *pool, [&](std::size_t u) {
    const std::uintptr_t at = first + u * kUnitBytes;
    const std::uintptr_t end = std::min(at + kUnitBytes, last);
    // One store faults in a whole page, and volatile keeps the compiler from dropping it.
    for (std::uintptr_t p = at; p < end; p += static_cast<std::uintptr_t>(page)) {
      *reinterpret_cast<volatile char*>(p) = 0;
    }
  });
}

page_taker::~page_taker() {
  // Destroying a std::thread that is still joinable would terminate the program. It is not
  // joinable where no thread was started.
  if (thread_.joinable()) thread_.join();
}

}  // namespace gridspline::grid::detail
