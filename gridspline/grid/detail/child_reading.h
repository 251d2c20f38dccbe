// Reading a file with a library that trusts it, in a child process.
//
// The libraries that read grid files (netCDF with HDF5, GDAL) trust a file's header: a damaged
// file can make them crash, loop or allocate without bound. So a reader runs the library in a
// child process under limits of processor time and address space, and sends what it read back
// through a pipe; the parent turns the child's death, its time running out or a broken report
// into a refusal of the file. A refusal inside the child (a grid_file_error) travels back as
// its message; memory running out travels back as memory running out.
//
// The report is a sequence of frames, each a tag byte and what the tag says follows. The tags
// 'B' (a new processor-time budget), 'E' (a refusal) and 'M' (memory) belong to this mechanism
// and are handled by next_frame(); every other tag is the reader's own.
//
// Not installed: a reader's implementation detail.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gridspline/grid/grid_file_error.h>

namespace gridspline::spline {
class thread_pool;
}  // namespace gridspline::spline

namespace gridspline::grid::detail {

// Frame tags of the mechanism itself.
inline constexpr unsigned char kFrameBudget = 'B';   // u64: the child's processor-time budget
inline constexpr unsigned char kFrameRefused = 'E';  // string: the refusal's message
inline constexpr unsigned char kFrameMemory = 'M';   // u8: 1 when our own cap, not the user's

// Processor time for opening and inquiring (seconds, plus one per 32 MiB of file), and for the
// values (plus one per 16 MiB of them): generous for any sound file, short for a loop.
inline constexpr std::uint64_t kOpenSeconds = 4;
inline constexpr std::uint64_t kValueSeconds = 4;
// Address space beyond what the process maps at the fork: for opening, and on top of twice the
// values' bytes for reading them.
inline constexpr std::uint64_t kOpenHeadroom = std::uint64_t{1} << 30;
// Address space that must be free at the start, or the user's own limit leaves the library too
// little to work in (that is memory running out, not a damaged file).
inline constexpr std::size_t kStartProbe = std::size_t{32} << 20;
// The pipe's capacity asked for: the usual ceiling an unprivileged process may set.
inline constexpr int kReportPipeBytes = 1 << 20;
// Strings in the report (variable and axis names, messages) are far shorter.
inline constexpr std::uint64_t kMaxReportString = std::uint64_t{1} << 20;

std::uint64_t open_budget(std::uint64_t file_size);
std::uint64_t value_budget(std::uint64_t value_bytes);
// The parent waits this long in real time for a child of `cpu` seconds of processor time.
std::chrono::seconds wall_budget(std::uint64_t cpu);

// Whether this code is built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// In a sanitizer build the child's standard error goes to a memory file the parent reads when
// the child ends without a report. The sanitizers see into the libraries too (HDF5's own
// faults are caught at its calls of memcpy); a report whose first frame outside the sanitizer
// run-time lies in a shared object is the library's, a crash of the reading like any other.
// One in this program's own code (or any UBSan report: only this code is instrumented) is a
// fault to fix: it is printed and the program aborts.
class sanitizer_log {
 public:
  sanitizer_log();
  sanitizer_log(const sanitizer_log&) = delete;
  sanitizer_log& operator=(const sanitizer_log&) = delete;
  ~sanitizer_log();
  // In the child: standard error into the log (else /dev/null, as `null` is).
  void attach(int null) const;
  // In the parent, after the child ended without its report.
  void judge() const;

 private:
  static bool ours(const std::string& text);
  int fd_ = -1;
};

// The child's end of the pipe. A failed write means the parent is gone: the child leaves.
class report_writer {
 public:
  explicit report_writer(int fd) : fd_(fd) {}
  void bytes(const void* data, std::size_t n);
  void tag(unsigned char t) { bytes(&t, 1); }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void real(double v) { bytes(&v, sizeof v); }
  // Nothing here allocates: a frame, once begun, is always finished.
  void text(std::string_view s);
  // The three pieces as one string.
  void text(std::string_view a, std::string_view b, std::string_view c);
  static constexpr int kChildLostParent = 3;

 private:
  int fd_;
};

// Limits of the child process, set once it runs.
class child_limits {
 public:
  explicit child_limits(std::uint64_t file_size);
  // Raises the processor-time limit to `seconds` in all (never above the user's hard limit).
  void cpu(std::uint64_t seconds);
  // Lets the process map `headroom` bytes beyond what it had at the start, within the user's
  // own soft limit.
  void address_space(std::uint64_t headroom);
  // Whether a refused allocation met this reader's cap rather than the user's limit.
  bool own_cap_binds() const { return own_cap_binds_; }

 private:
  static std::uint64_t mapped_bytes();

  struct rlimit user_as_ = {RLIM_INFINITY, RLIM_INFINITY};
  std::uint64_t mapped_at_start_ = 0;
  bool own_cap_binds_ = false;
};

// What the reader's body has in the child.
class child_context {
 public:
  child_context(report_writer& report, child_limits& limits, std::uint64_t file_size)
      : report_(report), limits_(limits), file_size_(file_size) {}
  report_writer& report() { return report_; }
  // Called once the size of the values is known, before anything that size is allocated:
  // widens the limits for reading `value_bytes` of values and tells the parent the new budget.
  // Memory running out past this point is the user's, not a damaged file's.
  void values_known(std::uint64_t value_bytes);
  bool opening() const { return opening_; }

 private:
  report_writer& report_;
  child_limits& limits_;
  std::uint64_t file_size_;
  bool opening_ = true;
};

// SIGCHLD ignored (or SA_NOCLDWAIT) would have the kernel reap the child before it is waited
// for: its default is restored for the reading.
class child_signal_default {
 public:
  child_signal_default();
  child_signal_default(const child_signal_default&) = delete;
  child_signal_default& operator=(const child_signal_default&) = delete;
  ~child_signal_default();

 private:
  struct sigaction old_ {};
  bool changed_ = false;
};

// The parent's side: the pipe read against a deadline, and the child waited for whatever
// happens (an exception on the way kills it first).
class child_process {
 public:
  child_process(pid_t pid, int fd, std::uint64_t cpu);
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process();

  void budget(std::uint64_t cpu);
  std::uint64_t cpu_budget() const { return cpu_; }
  bool timed_out() const { return timed_out_; }

  // Exactly `n` bytes, false at the end of the pipe or the deadline (the child is then killed).
  bool bytes(void* data, std::size_t n);
  bool u64(std::uint64_t& v) { return bytes(&v, sizeof v); }
  bool text(std::string& s);

  // Waits for the child; its wait status, -1 if it cannot be had.
  int wait();

 private:
  pid_t pid_;
  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t cpu_ = 0;
  bool timed_out_ = false;
};

// Why a child that sent no complete report ended, in words for the user; `library` names what
// read in it ("the netCDF library").
std::string child_failure(const child_process& child, int status, std::string_view library);

// A reading in a child process, seen from the parent.
//
// The constructor forks; the child runs `body` with the report writer and the limits, then
// leaves. A grid_file_error thrown by the body is sent as a refusal, std::bad_alloc as memory
// running out (a damaged file while opening under our own cap), any other std::exception as a
// refusal "PATH: cannot be read: WHAT". The body's own frames use tags other than the
// mechanism's.
class child_reading {
 public:
  using body_type = std::function<void(child_context&)>;
  // `library` names the reading library in messages ("the netCDF library"); `file_size` sets
  // the opening budget.
  child_reading(const std::string& path, std::string_view library, std::uint64_t file_size,
                const body_type& body);
  child_reading(const child_reading&) = delete;
  child_reading& operator=(const child_reading&) = delete;
  ~child_reading();

  // The next frame of the reader's own: its tag. Budget frames are taken in passing; a refusal
  // is thrown as grid_file_error, memory running out as std::bad_alloc (or, when our cap on
  // opening held, as a refusal of the damaged file), a broken report as its refusal.
  unsigned char next_frame();
  // Makes `tag` (a reader's own, just returned by next_frame) the next frame's again: a reader
  // that looked at a frame's tag can hand the frame on whole.
  void put_back(unsigned char tag) { pending_ = tag; }
  // The pipe, for the contents of the reader's frames.
  child_process& frames() { return *child_; }
  // The refusal for a report that broke off (the pipe ended early, a frame was malformed):
  // waits for the child and says why it ended.
  grid_file_error broken();
  // After the last frame: waits for the child, which must have exited cleanly.
  void finish();

 private:
  std::string path_;
  std::string library_;
  child_signal_default sigchld_;
  sanitizer_log log_;
  std::unique_ptr<child_process> child_;
  int pending_ = -1;  // a tag put back
};

// Takes the pages of `values` (n doubles, about to be written by the reading of a pipe) from
// the system across `pool`'s threads, from the front on, while the caller reads: a page the
// pipe's read faults in is zeroed on the reading thread, with the pipe held. The pages are
// populated without being written (MADV_POPULATE_WRITE), so the values that arrive meanwhile
// stay as they are; where the system cannot do that, the pages are written with zeros before
// the constructor returns, ahead of any value. Without a pool (or with one thread) nothing is
// done. The destructor waits for the threads.
class page_taker {
 public:
  page_taker(double* values, std::size_t n, spline::thread_pool* pool);
  page_taker(const page_taker&) = delete;
  page_taker& operator=(const page_taker&) = delete;
  ~page_taker();

 private:
  std::thread thread_;
};

}  // namespace gridspline::grid::detail
