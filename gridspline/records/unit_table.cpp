#include <gridspline/records/detail/unit_table.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <gridspline/records/records.h>
#include <gridspline/records/detail/run_stop.h>

namespace gridspline::rec {

int SystemCalls::open(const char* path, int flags, unsigned mode) noexcept {
  return ::open(path, flags, static_cast<mode_t>(mode));
}
long SystemCalls::read(int fd, void* buffer, std::size_t size) noexcept {
  return ::read(fd, buffer, size);
}
long SystemCalls::write(int fd, const void* data, std::size_t size) noexcept {
  return ::write(fd, data, size);
}
int SystemCalls::ftruncate(int fd, long long length) noexcept {
  return ::ftruncate(fd, static_cast<off_t>(length));
}
int SystemCalls::close(int fd) noexcept { return ::close(fd); }

namespace {

class OperatingSystem final : public SystemCalls {};
constinit OperatingSystem g_operating_system;

}  // namespace

SystemCalls& operating_system() noexcept { return g_operating_system; }

namespace detail {

int FileHandle::close() noexcept {
  int result = 0;
  if (fd_ >= 0 && owned_) result = calls_->close(fd_);
  fd_ = -1;
  owned_ = false;
  return result;
}

// Not constinit: GCC 12 constant-initialises an array of units with null string pointers.
Unit g_default_units[kUnitSlots];

namespace {

// The default table's run files.
RunFiles g_default_files;

Unit* slot(const UnitTable& table, int unit) noexcept {
  if (unit < 0 || unit >= kUnitSlots) return nullptr;
  return &TableAccess::units(table)[unit];
}

// The stop for a refused open, chosen from the operating system's reason.
int open_stop_for(int error) noexcept {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kAccessStop;
    case ENOENT:
    case ENOTDIR:
      return kFileNotFoundStop;
    case ENXIO:
    case ENODEV:
      return kDeviceStop;
    case ENAMETOOLONG:
    case EINVAL:
      return kNameErrorStop;
    default:
      return kOpenFailureStop;  // EMFILE, ENFILE and every other reason
  }
}

// Releases the unit without a word: before it is opened again, at the end of a run, at a stop.
void close_unit(Unit& u, bool published) noexcept {
  if (!u.connected) return;
  if (published) publish_unit(u.number, -1);
  u.file.reset();
  u.connected = false;
  u.input = u.read_only = u.unwritable_output = u.written = false;
  u.whole_end = -1;
  u.records = u.crowded = 0;
  u.comments = u.whole_records = false;
  u.identity = FileIdentity{};
  u.path.clear();
  u.name.clear();
  u.reader.release();
}

void connect_console(Unit& u, SystemCalls& calls) {
  u.number = kConsoleUnit;
  u.path = kConsolePath;
  u.file.borrow(1);
  u.calls = &calls;
  u.input = u.read_only = u.unwritable_output = u.written = false;
  u.whole_end = -1;
  u.reader.discard();
  u.connected = true;
}

// Hands the whole of `data` to the operating system: one write normally, more only after an
// interruption or a short write. False with errno set when the system refuses the rest.
bool write_fully(SystemCalls& calls, int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const long n = calls.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;  // a regular file that takes nothing more is full
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

FileIdentity identity_of(const struct stat& info) noexcept {
  FileIdentity id;
  id.device = static_cast<unsigned long long>(info.st_dev);
  id.inode = static_cast<unsigned long long>(info.st_ino);
  id.size = static_cast<long long>(info.st_size);
  id.modified_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                   static_cast<long long>(info.st_mtim.tv_nsec);
  id.regular = S_ISREG(info.st_mode);
  return id;
}

// Files that hold data: one of them read and written by the same run mixes its input with its
// output. Character devices (/dev/null, a terminal) do not: what is written is not read back.
bool holds_data(const struct stat& info) noexcept { return !S_ISCHR(info.st_mode); }

// The working folder's path when getcwd cannot give it: a removed folder is still the process's
// working folder, and the kernel remembers its last path with " (deleted)" after it.
std::string removed_folder_path() {
  std::vector<char> link(512);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/cwd", link.data(), link.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < link.size()) {
      std::string path(link.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
      }
      return path.empty() || path[0] != '/' ? std::string() : path;
    }
    link.resize(link.size() * 2);
  }
}

}  // namespace

Unit& connect_on_first_use(Unit* units, SystemCalls* calls, int unit) {
  Unit* u = unit >= 0 && unit < kUnitSlots ? &units[unit] : nullptr;
  if (u != nullptr && u->connected) return *u;
  if (unit == kConsoleUnit) {
    try {
      connect_console(*u, calls != nullptr ? *calls : operating_system());
    } catch (const std::bad_alloc&) {
      stop_with(kMemoryStop, unit, "");
    }
    return *u;
  }
  stop_with(kOpenFailureStop, unit, "");
}

void record_failure(const Unit& u, RecordReader::Result result) {
  stop_with(result == RecordReader::Result::NoMemory ? kRecordTooLongStop : kReadErrorStop,
            u.number, u.path);
}

std::string_view trim_name(std::string_view name) {
  std::size_t first = 0;
  while (first < name.size() && name[first] == ' ') ++first;
  std::size_t last = name.size();
  while (last > first && (name[last - 1] == ' ' || name[last - 1] == '\0')) --last;
  name = name.substr(first, last - first);
  if (name.size() > kMaxPath) name = name.substr(0, kMaxPath);
  return name;
}

std::string full_path(std::string_view name) {
  std::string joined;
  if (name.empty() || name[0] != '/') {
    std::vector<char> cwd(512);
    bool known = true;
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) {
        known = false;
        break;
      }
      cwd.resize(cwd.size() * 2);
    }
    joined = known ? std::string(cwd.data()) : removed_folder_path();
    // Nothing better is known: the name as given.
    if (joined.empty()) return std::string(name);
    joined += '/';
  }
  joined.append(name);
  // Lexical normalisation: drop empty and "." components, let ".." remove the one before it.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string path;
  for (std::string_view part : parts) {
    path += '/';
    path.append(part);
  }
  if (path.empty()) path.push_back('/');
  return path;
}

}  // namespace detail

using detail::TableAccess;
using detail::Unit;

UnitTable::UnitTable() : UnitTable(operating_system()) {}

UnitTable::UnitTable(SystemCalls& calls)
    : units_(new Unit[detail::kUnitSlots]),
      files_(new detail::RunFiles),
      calls_(&calls),
      owned_(true),
      published_(false) {}

// The default table's end leaves its units alone: they are static objects of their own, whose
// destructors release the descriptors when the process ends, and the runner has closed every
// unit before that (the empty-output rule included).
UnitTable::~UnitTable() {
  if (!owned_) return;
  close_all();
  delete[] units_;
  delete files_;
}

constinit UnitTable UnitTable::default_(DefaultTag{}, detail::g_default_units,
                                        &detail::g_default_files, &g_operating_system);

namespace detail {

namespace {

// One file may not be an input and an output of the same run: the output would overwrite what
// is still to be read (Output.dat a link to Input.dat grows without end), or destroy an input
// the run already read. Called once the file is open and before a byte of it is written.
// True if `id` may be connected as `output` (or as an input when false).
bool may_join_run(RunFiles& run, const Unit* units, const Unit& self, const FileIdentity& id,
                  bool output, const std::string& path) {
  for (int k = 0; k < kUnitSlots; ++k) {
    const Unit& other = units[k];
    if (&other == &self || !other.connected || other.identity.inode == 0) continue;
    if (other.identity.device != id.device || other.identity.inode != id.inode) continue;
    // Two readers of one file are fine; a writer and anyone else on it are not (two writers
    // are kept apart by the output lock as well).
    if (output || !other.input) return false;
  }
  for (RunFiles::File& f : run.files) {
    if (f.device != id.device || f.inode != id.inode) continue;
    // Reading what this run wrote is fine (the screening reads its own rejects back), and so is
    // rewriting a file by the name it was read by; writing over an input through another name
    // is not.
    if (output && !f.output) {
      if (f.path != path || run.inputs_protected) return false;
      f.output = true;
    }
    return true;
  }
  run.files.push_back({id.device, id.inode, output, path});
  return true;
}

}  // namespace

}  // namespace detail

void UnitTable::open(int unit, std::string_view name, OpenStatus status) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr) detail::stop_with(kOpenFailureStop, unit, "");
  detail::close_unit(*u, published_);

  std::string path;
  std::string given;
  const std::string_view trimmed = detail::trim_name(name);
  try {
    path = detail::full_path(trimmed);
    given.assign(trimmed);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      path.size() > detail::kMaxPath) {
    detail::stop_with(kNameErrorStop, unit, path);
  }

  // The name is opened as given: the kernel resolves it from the working folder, following
  // symbolic links before "..", so the file opened is the one the name denotes. The lexical full
  // path is for messages only. An input is opened for reading only: the run never writes it,
  // and a FIFO or pipe read by it ends when its writer closes (a reader holding a write end of
  // its own FIFO would wait for itself forever).
  const bool output = status == OpenStatus::Unknown;
  bool read_only = false;  // an input is read only, but may still be written (write_record)
  int fd = output ? calls_->open(given.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0666)
                  : calls_->open(given.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (output && fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int first_error = errno;
    fd = calls_->open(given.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      read_only = true;
    } else if (errno == ENOENT) {
      // The file could not be created: the refusal of the creation is the reason to show.
      errno = first_error;
    }
  }
  if (fd < 0) detail::stop_with(detail::open_stop_for(errno), unit, path);
  u->file.own(fd, *calls_);

  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    // A folder opens for reading, but it is not a file of records.
    u->file.reset();
    detail::stop_with(kAccessStop, unit, path);
  }
  const detail::FileIdentity id = known ? detail::identity_of(info) : detail::FileIdentity{};
  u->calls = calls_;
  if (known && detail::holds_data(info)) {
    bool joins = false;
    try {
      joins = detail::may_join_run(*files_, units_, *u, id, output && !read_only, path);
    } catch (const std::bad_alloc&) {
      u->file.reset();
      detail::stop_with(kMemoryStop, unit, path);
    }
    if (!joins) {
      u->file.reset();
      detail::stop_with(kOpenFailureStop, unit, path);
    }
  }
  long long whole_end = -1;
  if (output && !read_only) {
    // Other runs may read the file while it is written, but not write it themselves.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      u->file.reset();
      detail::stop_with(kOpenFailureStop, unit, path);
    }
    if (id.regular) {
      // Emptied now, before its first record: no instant of the run, not even a kill between
      // two system calls, can show this run's records followed by an earlier run's, and an
      // output that receives no record is left empty.
      while (calls_->ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
          u->file.reset();
          detail::stop_with(kWriteErrorStop, unit, path);
        }
      }
      whole_end = 0;
    }
  }
  u->number = unit;
  u->path = std::move(path);
  u->name = std::move(given);
  u->identity = id;
  u->input = !output;
  u->read_only = read_only;
  u->unwritable_output = output && read_only;
  u->written = false;
  u->whole_end = whole_end;
  u->records = u->crowded = 0;
  u->comments = u->whole_records = false;
  u->reader.discard();
  u->connected = true;
  if (published_) detail::publish_unit(unit, fd);
}

void UnitTable::open(int unit, std::string_view name, std::string_view status) {
  std::size_t end = status.size();
  while (end > 0 && status[end - 1] == ' ') --end;
  std::string upper(status.substr(0, end));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "OLD") return open(unit, name, OpenStatus::Old);
  if (upper == "UNKNOWN") return open(unit, name, OpenStatus::Unknown);
  detail::stop_with(kOpenFailureStop, unit, std::string(detail::trim_name(name)));
}

void UnitTable::open(int unit, std::string_view name, int status_code) {
  if (status_code == static_cast<int>(OpenStatus::Old)) return open(unit, name, OpenStatus::Old);
  if (status_code == static_cast<int>(OpenStatus::Unknown)) {
    return open(unit, name, OpenStatus::Unknown);
  }
  detail::stop_with(kOpenFailureStop, unit, std::string(detail::trim_name(name)));
}

void UnitTable::close(int unit) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr || !u->connected) return;
  // An output that could only be opened for reading and got no record still holds what an
  // earlier run wrote; it cannot be emptied, so the run fails rather than pass it off as its own.
  if (u->unwritable_output && !u->written) detail::stop_with(kReadOnlyStop, unit, u->path);
  if (u->input && u->identity.regular) {
    // A file rewritten while it was read gave a mix of its old and new contents. Its size and
    // modification time must be those of the open, and its name must still denote it.
    struct stat now {};
    struct stat by_name {};
    const bool same = ::fstat(u->file.get(), &now) == 0 &&
                      ::stat(u->name.c_str(), &by_name) == 0 &&
                      detail::identity_of(now).size == u->identity.size &&
                      detail::identity_of(now).modified_ns == u->identity.modified_ns &&
                      by_name.st_dev == now.st_dev && by_name.st_ino == now.st_ino;
    if (!same) detail::stop_with(kReadErrorStop, unit, u->path);
  }
  const bool output = !u->input && !u->read_only;
  const std::string path = output ? u->path : std::string();
  if (published_) detail::publish_unit(unit, -1);
  // A delayed failure (a network or quota file system reports it at close) means records that
  // were accepted may not be in the file: a write error like any other.
  const int closed = u->file.close();
  const int error = errno;
  detail::close_unit(*u, published_);
  if (output && closed != 0 && error != EINTR) detail::stop_with(kWriteErrorStop, unit, path);
}

void UnitTable::close_all() noexcept {
  for (int unit = 0; unit < detail::kUnitSlots; ++unit) {
    detail::close_unit(units_[unit], published_);
  }
  // The run is over: its inputs and outputs may be anything in the next one.
  files_->files.clear();
  files_->inputs_protected = false;
}

void UnitTable::protect_inputs() noexcept { files_->inputs_protected = true; }

void UnitTable::set_record_rules(int unit, RecordRules rules) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr || !u->connected) detail::stop_with(kOpenFailureStop, unit, "");
  u->comments = rules.comments;
  u->whole_records = rules.whole_records;
}

long long UnitTable::record_number(int unit) const {
  const Unit* u = detail::slot(*this, unit);
  return u != nullptr && u->connected ? u->records : 0;
}

long long UnitTable::crowded_record(int unit) const {
  const Unit* u = detail::slot(*this, unit);
  return u != nullptr && u->connected ? u->crowded : 0;
}

void UnitTable::note_input(int unit, std::string_view name) {
  std::string path;
  std::string given;
  try {
    const std::string_view trimmed = detail::trim_name(name);
    path = detail::full_path(trimmed);
    given.assign(trimmed);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  // The library opens the name itself, so the name is what is looked at: stat follows links
  // as its open will.
  struct stat info {};
  if (given.empty() || ::stat(given.c_str(), &info) != 0 || !detail::holds_data(info)) return;
  const detail::Unit self{};
  bool joins = false;
  try {
    joins = detail::may_join_run(*files_, units_, self, detail::identity_of(info), false, path);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, path);
  }
  if (!joins) detail::stop_with(kOpenFailureStop, unit, path);
}

void UnitTable::claim_standard_output() {
  detail::Unit& console = detail::connect_on_first_use(units_, calls_, kConsoleUnit);
  struct stat info {};
  if (::fstat(1, &info) != 0 || !detail::holds_data(info)) return;
  const detail::FileIdentity id = detail::identity_of(info);
  bool joins = false;
  try {
    joins = detail::may_join_run(*files_, units_, console, id, true, console.path);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, kConsoleUnit, console.path);
  }
  if (!joins) detail::stop_with(kOpenFailureStop, kConsoleUnit, console.path);
  // An input opened later is checked against it like against any open output.
  console.identity = id;
  console.identity.regular = false;  // borrowed: no name to check it by, nothing to cut
}

std::string UnitTable::unit_path(int unit) const {
  const Unit* u = detail::slot(*this, unit);
  if (u != nullptr && u->connected) return u->path;
  if (unit == kConsoleUnit) return detail::kConsolePath;
  return {};
}

void UnitTable::raise_stop(int number, int unit) const {
  detail::stop_with(number, unit, unit_path(unit));
}

namespace detail {

namespace {

// A unit opened "OLD" is read only; a caller that writes to it after all gets the file opened
// again for writing, at the position reading reached, and the file then ends after the record
// written there (cut first, so no kill leaves the new record before old ones).
void reopen_for_writing(Unit& u, RunFiles& run, bool published) {
  const int fd = u.calls->open(u.name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
      u.read_only = true;
      stop_with(kReadOnlyStop, u.number, u.path);
    }
    stop_with(kWriteErrorStop, u.number, u.path);
  }
  struct stat info {};
  const bool same = ::fstat(fd, &info) == 0 && identity_of(info).device == u.identity.device &&
                    identity_of(info).inode == u.identity.inode;
  const off_t read_to = ::lseek(u.file.get(), 0, SEEK_CUR);
  const off_t at = read_to - static_cast<off_t>(u.reader.buffered());
  if (!same || read_to < 0 || ::lseek(fd, at, SEEK_SET) < 0) {
    u.calls->close(fd);
    stop_with(kOpenFailureStop, u.number, u.path);
  }
  u.reader.discard();
  u.file.own(fd, *u.calls);
  if (published) publish_unit(u.number, fd);
  u.input = false;
  for (RunFiles::File& f : run.files) {
    if (f.device == u.identity.device && f.inode == u.identity.inode) f.output = true;
  }
  u.whole_end = -1;
  if (u.identity.regular) {
    while (u.calls->ftruncate(fd, at) != 0) {
      if (errno != EINTR) stop_with(kWriteErrorStop, u.number, u.path);
    }
    u.whole_end = at;
  }
}

}  // namespace

}  // namespace detail

void UnitTable::open_standard_input(int unit) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr || unit == kConsoleUnit) detail::stop_with(kOpenFailureStop, unit, "");
  detail::close_unit(*u, published_);
  try {
    u->path = detail::kStandardInputPath;
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  // Standard input redirected from a file is an input of the run like any other: the run may
  // not write it under another name.
  struct stat info {};
  if (::fstat(0, &info) == 0 && detail::holds_data(info)) {
    const detail::FileIdentity id = detail::identity_of(info);
    bool joins = false;
    try {
      joins = detail::may_join_run(*files_, units_, *u, id, false, u->path);
    } catch (const std::bad_alloc&) {
      detail::stop_with(kMemoryStop, unit, "");
    }
    if (!joins) detail::stop_with(kOpenFailureStop, unit, u->path);
    u->identity = id;
    u->identity.regular = false;  // borrowed, and no name to check it by at the close
  }
  u->file.borrow(0);
  u->calls = calls_;
  u->number = unit;
  u->input = true;
  u->read_only = true;  // never reopened for writing
  u->unwritable_output = u->written = false;
  u->whole_end = -1;
  u->records = u->crowded = 0;
  u->comments = u->whole_records = false;
  u->reader.discard();
  u->connected = true;
}

void UnitTable::write_record(int unit, std::string_view record) {
  write_record(unit, record, LineEnd::CrLf);
}

void UnitTable::write_record(int unit, std::string_view record, LineEnd line_end) {
  Unit& u = detail::unit_for_io(units_, calls_, unit);
  if (u.read_only) detail::stop_with(kReadOnlyStop, unit, u.path);
  if (u.input) detail::reopen_for_writing(u, *files_, published_);
  const int fd = u.file.get();
  if (u.reader.buffered() > 0) {
    // Records were read ahead of the position the program is at: write from that position.
    const off_t at = ::lseek(fd, -static_cast<off_t>(u.reader.buffered()), SEEK_CUR);
    if (u.whole_end >= 0) u.whole_end = at;
  }
  u.reader.discard();
  try {
    u.out.assign(record);
    u.out += line_end == LineEnd::CrLf ? "\r\n" : "\n";
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, u.path);
  }
  const long long start = u.whole_end;
  const long long end = start + static_cast<long long>(u.out.size());
  // While the record is on its way, an interrupt cuts a part of it back off (never a whole one).
  if (published_ && start >= 0) detail::publish_pending(unit, start, end);
  const bool whole = detail::write_fully(*u.calls, fd, u.out.data(), u.out.size());
  if (!whole) {
    // A full disk, a file-size limit (SIGXFSZ is ignored, the write fails with EFBIG), a closed
    // pipe: the record is refused, and a regular file is cut back to its last whole record.
    if (start >= 0) {
      while (u.calls->ftruncate(fd, start) != 0 && errno == EINTR) {
      }
      ::lseek(fd, static_cast<off_t>(start), SEEK_SET);
    }
    if (published_ && start >= 0) detail::publish_pending(unit, -1, -1);
    detail::stop_with(kWriteErrorStop, unit, u.path);
  }
  if (published_ && start >= 0) detail::publish_pending(unit, -1, -1);
  if (start >= 0) u.whole_end = end;
  u.written = true;
}

// The free functions: the same operations on the default table.

void open(int unit, std::string_view name, OpenStatus status) {
  default_units().open(unit, name, status);
}
void open(int unit, std::string_view name, std::string_view status) {
  default_units().open(unit, name, status);
}
void open(int unit, std::string_view name, int status_code) {
  default_units().open(unit, name, status_code);
}
void close(int unit) { default_units().close(unit); }
void close_all() noexcept { default_units().close_all(); }
void protect_inputs() noexcept { default_units().protect_inputs(); }
void note_input(int unit, std::string_view name) { default_units().note_input(unit, name); }
void claim_standard_output() { default_units().claim_standard_output(); }
std::string unit_path(int unit) { return default_units().unit_path(unit); }
void raise_stop(int number, int unit) { default_units().raise_stop(number, unit); }
void write_record(int unit, std::string_view record) {
  default_units().write_record(unit, record);
}
void write_record(int unit, std::string_view record, LineEnd end) {
  default_units().write_record(unit, record, end);
}
void open_standard_input(int unit) { default_units().open_standard_input(unit); }

}  // namespace gridspline::rec
