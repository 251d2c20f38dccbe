// The three programs run from outside as a hostile user or an unlucky operator would run them:
// outputs that are inputs, closed standard streams, FIFOs and pipes, full disks and file-size
// limits, signals at every instant, two runs in one folder, odd names, tight memory. Every row
// checks the exit status, the first line on standard error, that every input is byte-identical
// afterwards and that every output holds whole records of this run only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;
using testing_support::ChildResult;
using testing_support::ChildLaunch;
using testing_support::FifoWriter;
using testing_support::first_line;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using Stream = ChildLaunch::Stream;

// Writers into FIFOs and pipes whose reader has gone get EPIPE here, not a signal; every child
// starts with the default dispositions again (see child.h).
[[maybe_unused]] const bool g_sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr double kStep = 13421773.0 / 536870912.0;

// A plane over the grid: the spline reproduces it, so every fit is exact up to rounding.
double plane(double lon, double lat) { return 1.0 + 0.37 * (lon - 6.0) + 0.2 * (lat - 37.0); }

const std::string& grid_text() {
  static const std::string text = [] {
    std::string s;
    char buf[64];
    for (int k = 0; k < 520 * 440; ++k) {
      const double v = plane(6.0 + (k % 520) * kStep, 37.0 + (k / 520) * kStep);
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
    s += std::to_string(37.0 + (k % 1000) * 0.0105) + " " +
         std::to_string(6.0 + (k % 1234) * 0.0101) + "\n";
  }
  return s;
}

// Longitude, latitude, value: most inside the window on the plane, every fifth one off it by
// 0.5 (rejected at TOL 0.1), and a few outside the window.
const std::string& observations() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) {
      const double lon = 6.5 + i * 0.2;
      const double lat = 37.5 + i * 0.15;
      const double v = plane(lon, lat) + (i % 5 == 0 ? 0.5 : 0.0);
      s += std::to_string(lon) + " " + std::to_string(lat) + " " + std::to_string(v) + "\n";
    }
    s += "5.0 40.0 1.0\n20.0 41.0 2.0\n10.0 48.5 3.0\n";
    return s;
  }();
  return text;
}

std::string matrix_text(int rows, int cols) {
  std::string s;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c <= cols; ++c) s += std::to_string(r * 100 + c) + ".25 ";
    s += "\n";
  }
  return s;
}

enum class Program { Grideval, Gridscreen, Matrix2grid };

const char* exe(Program p) {
  switch (p) {
    case Program::Grideval:
      return GRIDEVAL_EXE;
    case Program::Gridscreen:
      return GRIDSCREEN_EXE;
    case Program::Matrix2grid:
      return MATRIX2GRID_EXE;
  }
  return "";
}

// What a program is given and what it writes.
struct Scene {
  Program program = Program::Grideval;
  std::vector<std::string> args;
  std::map<std::string, std::string> inputs;
  std::vector<std::string> outputs;
  std::string key;  // names the reference run
};

Scene grideval_scene(int count = 50) {
  return {Program::Grideval,
          {},
          {{"QUARVEL.dat", grid_text()}, {"Input.dat", queries(count)}},
          {"Output.dat"},
          "grideval-" + std::to_string(count)};
}

Scene gridscreen_scene(const std::string& obsfile = "obs.dat", int order = 2) {
  const std::string k = std::to_string(order);
  return {Program::Gridscreen,
          {obsfile, "0.1", k, k},
          {{"QUARVEL.dat", grid_text()}, {obsfile, observations()}},
          {"valores.dat", "valores_malos.dat"},
          "gridscreen-" + k};
}

Scene matrix2grid_scene(int rows = 3, int cols = 4) {
  return {Program::Matrix2grid,
          {std::to_string(cols), std::to_string(rows)},
          {{"matrix.dat", matrix_text(rows, cols)}},
          {"grid.dat"},
          "matrix2grid-" + std::to_string(rows) + "x" + std::to_string(cols)};
}

ChildLaunch launch_for(const Scene& s, const std::string& dir) {
  ChildLaunch launch;
  launch.exe = exe(s.program);
  launch.args = s.args;
  launch.cwd = dir;
  return launch;
}

const std::string kStale = "stale record of an earlier run\r\n";

void lay_out(const Scene& s) {
  for (const auto& [name, text] : s.inputs) write_file(name, text);
  for (const auto& name : s.outputs) {
    if (s.inputs.count(name) == 0) write_file(name, kStale);
  }
}

// Every file and the console of an undisturbed run of the scene.
struct Reference {
  std::map<std::string, std::string> files;
  std::string out;
};

// The screening runs are keyed by their orders: every variant of the observation file is
// compared with the run on obs.dat. A scene whose run stops has that stopped run as reference.
const Reference& reference(const Scene& given) {
  static std::map<std::string, Reference> cache;
  auto it = cache.find(given.key);
  if (it != cache.end()) return it->second;
  const Scene s = given.program == Program::Gridscreen
                      ? gridscreen_scene("obs.dat", std::stoi(given.args[2]))
                      : given;
  ScratchDir dir;
  lay_out(s);
  for (const auto& name : s.outputs) std::filesystem::remove(name);
  const ChildResult r = testing_support::run_child(launch_for(s, dir.path()));
  Reference ref;
  ref.out = r.out;
  for (const auto& name : s.outputs) ref.files[name] = read_file(name);
  return cache[s.key] = ref;
}

// Whole records of this run only: nothing, or CR LF records that begin one of the files the
// undisturbed run writes (a stopped run writes the beginning of one of them). An output the run
// never reached keeps what it held.
void expect_records_of_this_run(const Scene& s, const std::string& name) {
  SCOPED_TRACE(name);
  if (!testing_support::file_exists(name)) return;
  const std::string text = read_file(name);
  if (text.empty() || text == kStale) return;
  EXPECT_EQ(text.substr(text.size() - std::min<std::size_t>(2, text.size())), "\r\n");
  bool begins_one = false;
  for (const auto& [other, full] : reference(s).files) {
    if (full.compare(0, text.size(), text) == 0) begins_one = true;
  }
  EXPECT_TRUE(begins_one) << "not records of this run: " << text.substr(0, 200);
}

void expect_inputs_unchanged(const Scene& s, const std::vector<std::string>& except = {}) {
  for (const auto& [name, text] : s.inputs) {
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    EXPECT_TRUE(read_file(name) == text) << name << " was changed";
  }
}

std::string line_for(int number, const char* text, int unit, const std::string& path) {
  return "runerr: severe (" + std::to_string(number) + "): " + text + ", unit " +
         std::to_string(unit) + ", file " + path;
}

// ---------------------------------------------------------------------------------------------
// An output that is an input: refused with the open-failure stop before a byte is written.

TEST(Aliasing, OutputThatIsAnInputIsRefused) {
  enum class Link { Symbolic, Hard, None };
  struct Case {
    const char* name;
    Scene scene;
    const char* output;  // the name made a link to `input` (Link::None: the same name)
    const char* input;
    Link link;
    int unit;  // the unit the refused output is opened on
    const char* refused = nullptr;  // the name in the message, when not `output`
  };
  std::vector<Case> cases;
  for (Link link : {Link::Symbolic, Link::Hard}) {
    const bool sym = link == Link::Symbolic;
    cases.push_back({sym ? "Output.dat -> Input.dat" : "Output.dat = Input.dat", grideval_scene(),
                     "Output.dat", "Input.dat", link, 2});
    cases.push_back({sym ? "Output.dat -> QUARVEL.dat" : "Output.dat = QUARVEL.dat",
                     grideval_scene(), "Output.dat", "QUARVEL.dat", link, 2});
    cases.push_back({sym ? "grid.dat -> matrix.dat" : "grid.dat = matrix.dat",
                     matrix2grid_scene(), "grid.dat", "matrix.dat", link, 2});
    cases.push_back({sym ? "valores_malos.dat -> obs.dat" : "valores_malos.dat = obs.dat",
                     gridscreen_scene(), "valores_malos.dat", "obs.dat", link, 2});
    cases.push_back({sym ? "valores_malos.dat -> QUARVEL.dat" : "valores_malos.dat = QUARVEL.dat",
                     gridscreen_scene(), "valores_malos.dat", "QUARVEL.dat", link, 2});
    cases.push_back({sym ? "valores.dat -> obs.dat" : "valores.dat = obs.dat", gridscreen_scene(),
                     "valores.dat", "obs.dat", link, 1});
    cases.push_back({sym ? "valores.dat -> QUARVEL.dat" : "valores.dat = QUARVEL.dat",
                     gridscreen_scene(), "valores.dat", "QUARVEL.dat", link, 1});
  }
  // An input that is a link to an existing output.
  {
    Scene s = grideval_scene();
    s.inputs.erase("Input.dat");
    s.inputs["Output.dat"] = queries(50);
    cases.push_back(
        {"Input.dat -> Output.dat", s, "Input.dat", "Output.dat", Link::Symbolic, 2, "Output.dat"});
  }
  // The observation file named as the output that is open while it is read. (Named as
  // valores.dat it is read by DATA and rewritten by ERROR2D under the same name, which the
  // layer lets pass: a routine may read its own file back and rewrite it.)
  cases.push_back({"observations in valores_malos.dat", gridscreen_scene("valores_malos.dat"),
                   "valores_malos.dat", "valores_malos.dat", Link::None, 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    lay_out(c.scene);
    if (c.link == Link::Symbolic) {
      fs::remove(c.output);
      fs::create_symlink(c.input, c.output);
    } else if (c.link == Link::Hard) {
      fs::remove(c.output);
      fs::create_hard_link(c.input, c.output);
    }
    ChildLaunch launch = launch_for(c.scene, dir.path());
    // An output that grows into its own input runs until the disk is full: bound both.
    launch.timeout_seconds = 20;
    launch.file_size_limit = 16 << 20;
    const ChildResult r = testing_support::run_child(launch);
    EXPECT_FALSE(r.timed_out);
    const std::string refused = c.refused != nullptr ? c.refused : c.output;
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(first_line(r.err), line_for(30, "open failure", c.unit, dir.file(refused)));
    expect_inputs_unchanged(c.scene);
    for (const auto& name : c.scene.outputs) {
      if (name != c.output && name != c.input && name != refused) {
        expect_records_of_this_run(c.scene, name);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Standard streams, FIFOs, pipes and signals.

struct StreamCase {
  const char* name;
  std::function<Scene()> scene;
  // Adjusts the child and the folder before the start (FIFOs, pipes); returns what must live
  // as long as the run.
  std::function<std::vector<std::shared_ptr<void>>(ChildLaunch&, Scene&)> prepare;
  int signal = 0;    // sent once the first records are out
  int status;        // expected exit status
  std::string line;  // expected first line on standard error, "%s" is the folder
  bool complete;     // every output as the undisturbed run writes it
};

std::vector<std::shared_ptr<void>> nothing(ChildLaunch&, Scene&) { return {}; }

// `name` becomes a FIFO that a writer fills with the input's contents and then closes.
std::function<std::vector<std::shared_ptr<void>>(ChildLaunch&, Scene&)> fifo(std::string name) {
  return [name](ChildLaunch&, Scene& s) {
    const std::string text = s.inputs.at(name);
    s.inputs.erase(name);  // consumed, nothing to compare afterwards
    fs::remove(name);
    EXPECT_EQ(::mkfifo(name.c_str(), 0644), 0);
    return std::vector<std::shared_ptr<void>>{std::make_shared<FifoWriter>(name, text)};
  };
}

std::function<std::vector<std::shared_ptr<void>>(ChildLaunch&, Scene&)> streams(Stream in,
                                                                            Stream out,
                                                                            Stream err) {
  return [in, out, err](ChildLaunch& launch, Scene&) {
    launch.in = in;
    launch.out = out;
    launch.err = err;
    return std::vector<std::shared_ptr<void>>{};
  };
}

Scene with_bad_query(Scene s) {
  s.inputs["Input.dat"] = "40.0 10.0\n40.0 x\n";
  s.key = "grideval-bad-query";
  return s;
}

std::string expand(std::string line, const std::string& dir) {
  const auto at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, dir);
  return line;
}

TEST(StreamsAndSignals, Table) {
  const auto bad = [] { return with_bad_query(grideval_scene()); };
  const auto ignored = [](int sig) {
    return [sig](ChildLaunch& launch, Scene&) {
      launch.ignored_signals = {sig};
      return std::vector<std::shared_ptr<void>>{};
    };
  };
  const std::vector<StreamCase> cases = {
      // Closed standard streams: the next open must not take descriptor 0, 1 or 2.
      {"grideval, standard error closed, a stop", bad,
       streams(Stream::DevNull, Stream::Capture, Stream::Closed), 0, 59, "", false},
      {"grideval, all three closed, a stop", bad,
       streams(Stream::Closed, Stream::Closed, Stream::Closed), 0, 59, "", false},
      {"grideval, standard output closed", [] { return grideval_scene(); },
       streams(Stream::DevNull, Stream::Closed, Stream::Capture), 0, 0, "", true},
      {"gridscreen, standard output closed", [] { return gridscreen_scene(); },
       streams(Stream::DevNull, Stream::Closed, Stream::Capture), 0, 0, "", true},
      {"gridscreen, standard input closed", [] { return gridscreen_scene(); },
       streams(Stream::Closed, Stream::Capture, Stream::Capture), 0, 0, "", true},
      {"matrix2grid, standard error closed", [] { return matrix2grid_scene(); },
       streams(Stream::DevNull, Stream::Capture, Stream::Closed), 0, 0, "", true},
      // FIFOs as inputs: end of file when the writer closes.
      {"grideval, Input.dat a FIFO", [] { return grideval_scene(); }, fifo("Input.dat"), 0, 0, "",
       true},
      {"grideval, QUARVEL.dat a FIFO", [] { return grideval_scene(); }, fifo("QUARVEL.dat"), 0, 0,
       "", true},
      {"matrix2grid, matrix.dat a FIFO", [] { return matrix2grid_scene(); }, fifo("matrix.dat"), 0,
       0, "", true},
      {"gridscreen, the observation file a FIFO", [] { return gridscreen_scene(); },
       fifo("obs.dat"), 0, 0, "", true},
      {"gridscreen, observations from /dev/stdin on a pipe",
       [] {
         Scene s = gridscreen_scene();
         s.args[0] = "/dev/stdin";
         return s;
       },
       [](ChildLaunch& launch, Scene& s) {
         const std::string text = s.inputs.at("obs.dat");
         s.inputs.erase("obs.dat");
         int p[2];
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         launch.in = Stream::Fd;
         launch.in_fd = p[0];
         auto feeder = std::make_shared<testing_support::PipeFeeder>(p[1], text);
         // The read end stays open here until the run is over; closed by the holder below.
         auto reader = std::shared_ptr<void>(nullptr, [fd = p[0]](void*) { ::close(fd); });
         return std::vector<std::shared_ptr<void>>{feeder, reader};
       },
       0, 0, "", true},
      // Console writes to a pipe whose reader has gone: the write-error stop, not SIGPIPE.
      {"gridscreen, reports into a closed pipe", [] { return gridscreen_scene(); },
       streams(Stream::DevNull, Stream::BrokenPipe, Stream::Capture), 0, 38,
       "runerr: severe (38): error during write, unit 6, file /dev/stdout", false},
      {"grideval, stop message into a closed pipe", bad,
       streams(Stream::DevNull, Stream::Capture, Stream::BrokenPipe), 0, 59, "", false},
      // Signals the parent ignored stay ignored.
      {"grideval under nohup, SIGHUP", [] { return grideval_scene(1000000); }, ignored(SIGHUP),
       SIGHUP, 0, "", true},
      {"grideval in a background job, SIGINT", [] { return grideval_scene(1000000); },
       ignored(SIGINT), SIGINT, 0, "", true},
      {"grideval with SIGQUIT ignored", [] { return grideval_scene(1000000); }, ignored(SIGQUIT),
       SIGQUIT, 0, "", true},
      // A handled signal still ends the run as before.
      {"grideval, SIGHUP not ignored", [] { return grideval_scene(1000000); }, nothing, SIGHUP, 2,
       "runerr: error (200): program aborting due to window-CLOSE event", false},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Scene s = c.scene();
    const Scene original = s;
    lay_out(s);
    ChildLaunch launch = launch_for(s, dir.path());
    launch.timeout_seconds = 20;
    std::vector<std::shared_ptr<void>> keep = c.prepare(launch, s);
    const Reference& ref = reference(original);  // before the run: it takes a run of its own
    Child child(launch);
    if (c.signal != 0) {
      const std::string out = s.outputs.front();
      EXPECT_TRUE(testing_support::wait_for_size(out, 37, 20));
      const long long full = static_cast<long long>(ref.files.at(out).size());
      struct stat st {};
      ::stat(out.c_str(), &st);
      EXPECT_LT(st.st_size, full) << "the run ended before the signal; make it longer";
      ::kill(child.pid(), c.signal);
    }
    const ChildResult r = child.finish();
    keep.clear();
    if (r.timed_out) {
      ADD_FAILURE() << "the run hung";
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.line.empty() || launch.err == Stream::Capture) {
      EXPECT_EQ(first_line(r.err), expand(c.line, dir.path()));
    }
    expect_inputs_unchanged(s);
    for (const auto& name : s.outputs) {
      if (c.complete) {
        EXPECT_TRUE(read_file(name) == reference(original).files.at(name)) << name;
      } else {
        expect_records_of_this_run(original, name);
      }
    }
    if (c.complete && launch.out == Stream::Capture) {
      EXPECT_EQ(r.out, reference(original).out);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Regular files that refuse a record: a file-size limit and a full file system.

struct FullCase {
  const char* name;
  Scene scene;
  const char* output;  // the file that fills up
  long long limit;     // RLIMIT_FSIZE, or the size of the tmpfs
  bool tmpfs;
};

void expect_cut_to_whole_records(const FullCase& c, const std::string& dir, const ChildResult& r) {
  EXPECT_EQ(r.status, 38) << r.err;
  EXPECT_EQ(first_line(r.err), line_for(38, "error during write", 2, dir + "/" + c.output));
  expect_inputs_unchanged(c.scene);
  const std::string text = read_file(c.output);
  EXPECT_FALSE(text.empty());
  EXPECT_LE(static_cast<long long>(text.size()), c.limit);
  expect_records_of_this_run(c.scene, c.output);
}

TEST(FullFiles, FileSizeLimitCutsBackToWholeRecords) {
  const std::vector<FullCase> cases = {
      {"grideval", grideval_scene(200), "Output.dat", 1000, false},
      {"matrix2grid", matrix2grid_scene(40, 20), "grid.dat", 1000, false},
      {"gridscreen", gridscreen_scene(), "valores_malos.dat", 100, false},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    lay_out(c.scene);
    for (const auto& name : c.scene.outputs) fs::remove(name);
    ChildLaunch launch = launch_for(c.scene, dir.path());
    launch.file_size_limit = c.limit;
    const ChildResult r = testing_support::run_child(launch);
    expect_cut_to_whole_records(c, dir.path(), r);
  }
  // Output.dat records are 37 bytes: 27 of them fit below 1000.
  ScratchDir dir;
  const Scene s = grideval_scene(200);
  lay_out(s);
  fs::remove("Output.dat");
  ChildLaunch launch = launch_for(s, dir.path());
  launch.file_size_limit = 1000;
  testing_support::run_child(launch);
  EXPECT_EQ(read_file("Output.dat"), reference(s).files.at("Output.dat").substr(0, 27 * 37));
}

// A tmpfs of 8 KB, where root may mount one; skipped elsewhere.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& at) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(FullFiles, FullFileSystemCutsBackToWholeRecords) {
  const std::vector<FullCase> cases = {
      {"grideval", grideval_scene(1000), "Output.dat", 8192, true},
      {"matrix2grid", matrix2grid_scene(40, 20), "grid.dat", 8192, true},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SmallFileSystem small(dir.file("small"));
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): skipped";
    lay_out(c.scene);
    fs::remove(c.output);
    fs::create_symlink("small/" + std::string(c.output), c.output);
    const ChildResult r = testing_support::run_child(launch_for(c.scene, dir.path()));
    expect_cut_to_whole_records(c, dir.path(), r);
  }
}

// ---------------------------------------------------------------------------------------------
// Every instant of a run, seen by tracing its system calls: a SIGKILL at any of them leaves the
// previous run's records untouched or this run's whole records only, never a new record before
// old ones.

// Runs `launch` under ptrace; `at_stop(pid, entering, nr, ret)` is called at every system-call stop
// and returns the signal to deliver as the child resumes (0 for none).
int traced_run(const ChildLaunch& launch, const std::function<int(pid_t, bool, long, long)>& at_stop) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.exe.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // LeakSanitizer cannot run under a tracer: a sanitizer build is traced without it.
  std::vector<std::string> extra = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) envp.push_back(*e);
  }
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(launch.exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    if (!WIFSTOPPED(st)) continue;
    const int sig = WSTOPSIG(st);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        deliver = at_stop(pid, true, static_cast<long>(info.entry.nr), 0);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        deliver = at_stop(pid, false, -1, static_cast<long>(info.exit.rval));
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // a real signal: pass it on
    }
  }
}

// The old contents, untouched, or a beginning of this run's whole records.
bool old_or_this_run(const std::string& text, const std::string& old, const std::string& full,
                     std::size_t record) {
  if (text == old) return true;
  return text.size() % record == 0 && full.compare(0, text.size(), text) == 0;
}

std::string old_records(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += "  OLD RECORD OF AN EARLIER RUN " + std::to_string(1000 + i) + "\r\n";
  }
  return s;
}

TEST(EveryInstant, KillAnywhereLeavesOldOrNewRecordsNeverBoth) {
  ScratchDir dir;
  const Scene s = grideval_scene(30);
  lay_out(s);
  const std::string old = old_records(200);
  ASSERT_EQ(old.size() % 37, 0u);
  write_file("Output.dat", old);
  const std::string& full = reference(s).files.at("Output.dat");
  int stops = 0;
  int bad = 0;
  const int status = traced_run(launch_for(s, dir.path()), [&](pid_t, bool, long, long) {
    ++stops;
    const std::string now = read_file("Output.dat");
    if (!old_or_this_run(now, old, full, 37) && bad++ == 0) {
      ADD_FAILURE() << "at system-call stop " << stops << " Output.dat holds " << now.size()
                    << " bytes beginning " << now.substr(0, 80);
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(stops, 100);
  EXPECT_EQ(read_file("Output.dat"), full);
}

// A control-C arriving just as a write of Output.dat returns keeps the record it wrote.
TEST(EveryInstant, ControlCAsAWriteReturnsKeepsItsRecord) {
  for (int nth : {1, 2, 5}) {
    SCOPED_TRACE("after write " + std::to_string(nth));
    ScratchDir dir;
    const Scene s = grideval_scene(30);
    lay_out(s);
    write_file("Output.dat", old_records(200));
    const std::string& full = reference(s).files.at("Output.dat");
    int writes = 0;
    long last_nr = -1;
    const int status = traced_run(launch_for(s, dir.path()), [&](pid_t pid, bool entering,
                                                               long nr, long ret) {
      if (entering) {
        last_nr = nr;
        return 0;
      }
      if (last_nr != SYS_write || ret <= 0) return 0;
      // The write went to Output.dat when its size is a whole number of this run's records.
      (void)pid;
      const std::string now = read_file("Output.dat");
      if (now.size() == static_cast<std::size_t>(writes + 1) * 37 &&
          full.compare(0, now.size(), now) == 0) {
        if (++writes == nth) return SIGINT;
      }
      return 0;
    });
    EXPECT_EQ(status, 130);
    EXPECT_EQ(read_file("Output.dat"), full.substr(0, static_cast<std::size_t>(nth) * 37));
  }
}

// ---------------------------------------------------------------------------------------------
// Two gridscreen runs in one folder: the second is refused, the first is undisturbed.

TEST(SharedFolder, SecondScreeningRunIsRefused) {
  ScratchDir dir;
  const Scene s = gridscreen_scene("obs.dat", 10);  // 81 order pairs: a run of some seconds
  lay_out(s);
  for (const auto& name : s.outputs) fs::remove(name);
  Child first(launch_for(s, dir.path()));
  // The first run is past its observation file once valores_malos.dat exists.
  ASSERT_TRUE(testing_support::wait_for_size("valores_malos.dat", 1));
  ASSERT_TRUE(first.running()) << "the first run ended too soon to test";
  ChildLaunch second = launch_for(gridscreen_scene("obs.dat", 2), dir.path());
  const ChildResult r2 = testing_support::run_child(second);
  const bool overlapped = first.running();
  const ChildResult r1 = first.finish();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(r2.status, 30);
  EXPECT_EQ(first_line(r2.err), line_for(30, "open failure", 2, dir.file("valores_malos.dat")));
  EXPECT_EQ(r1.status, 0) << r1.err;
  for (const auto& name : s.outputs) {
    EXPECT_TRUE(read_file(name) == reference(s).files.at(name)) << name;
  }
  EXPECT_EQ(r1.out, reference(s).out);
  expect_inputs_unchanged(s);
}

// ---------------------------------------------------------------------------------------------
// Names: opened as given, shown as full paths, control characters escaped.

TEST(Names, DotDotAfterASymbolicLinkOpensWhatTheNameDenotes) {
  ScratchDir dir;
  const Scene s = gridscreen_scene();
  lay_out(s);
  fs::create_directories("elsewhere/deeper");
  // elsewhere/obs.dat holds three observations; ./obs.dat holds 63.
  write_file("elsewhere/obs.dat", "10.0 40.0 4.7\n11.0 41.0 5.27\n12.0 42.0 6.0\n");
  fs::create_symlink(dir.file("elsewhere/deeper"), "link");
  ChildLaunch launch = launch_for(s, dir.path());
  launch.args[0] = "link/../obs.dat";
  const ChildResult r = testing_support::run_child(launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Data points in file =           3"), std::string::npos) << r.out;
  // Messages still name the path lexically, from the working folder.
  launch.args[0] = "link/../missing.dat";
  const ChildResult m = testing_support::run_child(launch);
  EXPECT_EQ(m.status, 29);
  EXPECT_EQ(first_line(m.err), line_for(29, "file not found", 1, dir.file("missing.dat")));
}

TEST(Names, RemovedWorkingFolderIsFileNotFoundWithItsPath) {
  ScratchDir dir;
  for (Program p : {Program::Grideval, Program::Matrix2grid}) {
    SCOPED_TRACE(exe(p));
    fs::create_directory("gone");
    ChildLaunch launch;
    launch.exe = exe(p);
    if (p == Program::Matrix2grid) launch.args = {"2", "2"};
    launch.cwd = dir.file("gone");
    launch.remove_cwd = true;
    const ChildResult r = testing_support::run_child(launch);
    const std::string file = p == Program::Grideval ? "QUARVEL.dat" : "matrix.dat";
    EXPECT_EQ(r.status, 29);
    EXPECT_EQ(first_line(r.err), line_for(29, "file not found", 1, dir.file("gone/" + file)));
  }
}

TEST(Names, ControlCharactersAreEscapedInMessages) {
  ScratchDir dir;
  const Scene s = gridscreen_scene();
  lay_out(s);
  ChildLaunch launch = launch_for(s, dir.path());
  launch.args[0] = std::string("new\nline\x1b[31mred\tand\\back.dat");
  const ChildResult r = testing_support::run_child(launch);
  EXPECT_EQ(r.status, 29);
  EXPECT_EQ(first_line(r.err),
            line_for(29, "file not found", 1,
                     dir.path() + "/new\\nline\\x1b[31mred\\tand\\\\back.dat"));
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  expect_inputs_unchanged(s);
}

// ---------------------------------------------------------------------------------------------
// A grid file rewritten while it is loaded: the read-error stop, not a mixed grid.

TEST(ChangingInput, GridRewrittenDuringTheLoadIsTheReadErrorStop) {
  ScratchDir dir;
  const Scene s = grideval_scene(10);
  lay_out(s);
  // The grid is rewritten (same text, so only the file's times change) between two of the
  // program's reads of it.
  int reads_of_grid = 0;
  long last_nr = -1;
  const int status = traced_run(launch_for(s, dir.path()), [&](pid_t, bool entering, long nr,
                                                             long ret) {
    if (entering) {
      last_nr = nr;
      return 0;
    }
    // Chunks of the grid fill the 8 KB record buffer; the loader's reads of libraries do not.
    if (last_nr == SYS_read && ret == 8192 && ++reads_of_grid == 20) {
      write_file("QUARVEL.dat", grid_text());
    }
    return 0;
  });
  EXPECT_EQ(status, 39);
  EXPECT_EQ(read_file("Output.dat"), kStale);  // the run never reached its queries
  expect_inputs_unchanged(s);
}

// ---------------------------------------------------------------------------------------------
// Tight memory: every allocation failure is the memory stop 41, or the spline kernel's own
// terminal error 12 ("The required storage cannot be allocated", status 70); never a crash, an
// abort or a wrong success. Below the program's own image the kernel cannot start it at all:
// exec fails with ENOMEM, the dynamic loader cannot map a library, or the process is killed
// before the loader hands control to the program (the loader, asked to log, never says so).

TEST(LowMemory, EveryLimitEndsInSuccessOrTheMemoryStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any address-space limit";
#endif
  const std::vector<Scene> scenes = {grideval_scene(20), gridscreen_scene(),
                                     matrix2grid_scene(5, 5)};
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.key);
    const Reference& ref = reference(scene);
    // Fine steps through every band where something can fail (a band of a few hundred KB
    // once ended in std::terminate), up to where the run succeeds steadily.
    int successes = 0;
    int in_a_row = 0;
    for (long long kb = 2048; kb <= (200 << 10) && in_a_row < 8; kb += 64) {
      SCOPED_TRACE(std::to_string(kb) + " KB");
      ScratchDir dir;
      lay_out(scene);
      for (const auto& name : scene.outputs) fs::remove(name);
      ChildLaunch launch = launch_for(scene, dir.path());
      launch.address_space_limit = kb << 10;
      launch.env = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir.file("loader")};
      const ChildResult r = testing_support::run_child(launch);
      // The loader logs "transferring control" as it hands over to the program itself.
      bool program_ran = false;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("loader", 0) != 0) continue;
        if (read_file(entry.path().string()).find("transferring control") != std::string::npos) {
          program_ran = true;
        }
      }
      in_a_row = r.status == 0 ? in_a_row + 1 : 0;
      if (r.status == 127 && r.exec_errno == ENOMEM) continue;
      // The loader gave up (a library it could not map, no memory for thread-local storage).
      if (r.status == 127 && !program_ran) continue;
      if (r.status == 128 + SIGSEGV && !program_ran) continue;
      if (r.status == 0) {
        ++successes;
        for (const auto& name : scene.outputs) {
          EXPECT_TRUE(read_file(name) == ref.files.at(name)) << name;
        }
        continue;
      }
      if (r.status == 70) {
        EXPECT_NE(r.out.find("TERMINAL ERROR 12 from"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("The required storage cannot be allocated"), std::string::npos);
      } else {
        EXPECT_EQ(r.status, 41) << r.err;
        EXPECT_EQ(first_line(r.err), "runerr: severe (41): insufficient virtual memory");
      }
      expect_inputs_unchanged(scene);
      for (const auto& name : scene.outputs) expect_records_of_this_run(scene, name);
    }
    EXPECT_GT(successes, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Values beyond single precision and other settled cases.

TEST(Settled, InfiniteValueShowsAsterisks) {
  ScratchDir dir;
  std::string all_low;
  for (int k = 0; k < 520 * 440; ++k) all_low += "-1e300\n";
  write_file("QUARVEL.dat", all_low);
  write_file("Input.dat", "40.0 10.0\n");
  ChildLaunch launch;
  launch.exe = GRIDEVAL_EXE;
  launch.cwd = dir.path();
  ChildResult r = testing_support::run_child(launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("Output.dat"), "40.00000000    10.00000000   ******\r\n");
  std::string all_high;
  for (int k = 0; k < 520 * 440; ++k) all_high += "1e300\n";
  write_file("QUARVEL.dat", all_high);
  r = testing_support::run_child(launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("Output.dat"), "40.00000000    10.00000000   ******\r\n");
}

TEST(Settled, ReadOnlyOutputWithoutRecordIsTheReadOnlyStop) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not available";
  ScratchDir dir;
  write_file("QUARVEL.dat", grid_text());
  write_file("Input.dat", "40.0\n");  // a query cut short: no record
  write_file("Output.dat", kStale);
  ::chmod(dir.path().c_str(), 0777);
  ::chmod("QUARVEL.dat", 0644);
  ::chmod("Input.dat", 0644);
  ::chmod("Output.dat", 0444);
  ChildLaunch launch;
  launch.exe = "/usr/bin/setpriv";
  launch.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", GRIDEVAL_EXE};
  launch.cwd = dir.path();
  const ChildResult r = testing_support::run_child(launch);
  if (r.err.find("setpriv") != std::string::npos) {
    GTEST_SKIP() << "cannot drop privileges: " << r.err;
  }
  EXPECT_EQ(r.status, 47);
  EXPECT_EQ(first_line(r.err), line_for(47, "write to READONLY file", 2, dir.file("Output.dat")));
  EXPECT_EQ(read_file("Output.dat"), kStale);
}

TEST(Settled, ToleranceBeyondTheSingleRangeNamesTheCause) {
  ScratchDir dir;
  const std::string u = "; usage: gridscreen OBSFILE TOL KXMAX KYMAX";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1e-46", "gridscreen: TOL '1e-46' is below the smallest positive single" + u},
      {"1e39", "gridscreen: TOL '1e39' is beyond the largest single" + u},
      {"-1e39", "gridscreen: TOL '-1e39' is beyond the largest single" + u},
      // Out of a double's range too: the way out is read from the digits.
      {"1e400", "gridscreen: TOL '1e400' is beyond the largest single" + u},
      {"-1e400", "gridscreen: TOL '-1e400' is beyond the largest single" + u},
      {"0.00001e+400", "gridscreen: TOL '0.00001e+400' is beyond the largest single" + u},
      {"1e99999999999999999999",
       "gridscreen: TOL '1e99999999999999999999' is beyond the largest single" + u},
      {"1e-400", "gridscreen: TOL '1e-400' is below the smallest positive single" + u},
      {"123456e-330", "gridscreen: TOL '123456e-330' is below the smallest positive single" + u},
      {"-0.0001e-99999999999999999999",
       "gridscreen: TOL '-0.0001e-99999999999999999999' is below the smallest positive single" +
           u},
  };
  for (const auto& [tol, line] : cases) {
    ChildLaunch launch;
    launch.exe = GRIDSCREEN_EXE;
    launch.args = {"obs.dat", tol, "2", "2"};
    launch.cwd = dir.path();
    const ChildResult r = testing_support::run_child(launch);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(first_line(r.err), line);
  }
}

}  // namespace
