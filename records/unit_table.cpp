#include "records/unit_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "records/records.h"
#include "records/run_stop.h"

namespace rec {

namespace detail {

void FileHandle::reset() noexcept {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

// Not constinit: GCC 12 constant-initialises an array of units with null string pointers.
Unit g_default_units[kUnitSlots];

namespace {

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

void close_unit(Unit& u, bool published) noexcept {
  if (!u.connected) return;
  const int fd = u.file.get();
  if (u.empty_at_close && fd >= 0) {
    // Opened "UNKNOWN" and never written: the file must not show an earlier run's records.
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
  if (published) publish_unit(u.number, -1, -1);
  u.file.reset();
  u.connected = false;
  u.read_only = u.truncate_mark = u.empty_at_close = false;
  u.path.clear();
  u.reader.release();
}

void connect_console(Unit& u) {
  u.number = kConsoleUnit;
  u.path = kConsolePath;
  u.file.borrow(1);
  u.read_only = u.truncate_mark = u.empty_at_close = false;
  u.reader.discard();
  u.connected = true;
}

// Hands the whole of `data` to the operating system: one write normally, more only after an
// interruption or a short write.
bool write_fully(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Unit& connect_on_first_use(Unit* units, int unit) {
  Unit* u = unit >= 0 && unit < kUnitSlots ? &units[unit] : nullptr;
  if (u != nullptr && u->connected) return *u;
  if (unit == kConsoleUnit) {
    try {
      connect_console(*u);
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
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return {};
      cwd.resize(cwd.size() * 2);
    }
    joined = cwd.data();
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

UnitTable::UnitTable() : units_(new Unit[detail::kUnitSlots]), owned_(true), published_(false) {}

// The default table's end leaves its units alone: they are static objects of their own, whose
// destructors release the descriptors when the process ends, and the runner has closed every
// unit before that (the empty-output rule included).
UnitTable::~UnitTable() {
  if (!owned_) return;
  close_all();
  delete[] units_;
}

constinit UnitTable UnitTable::default_(DefaultTag{}, detail::g_default_units);

void UnitTable::open(int unit, std::string_view name, OpenStatus status) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr) detail::stop_with(kOpenFailureStop, unit, "");
  detail::close_unit(*u, published_);

  std::string path;
  const std::string_view trimmed = detail::trim_name(name);
  try {
    path = detail::full_path(trimmed);
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  if (path.empty()) detail::stop_with(kOpenFailureStop, unit, std::string(trimmed));
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      path.size() > detail::kMaxPath) {
    detail::stop_with(kNameErrorStop, unit, path);
  }

  const int create = status == OpenStatus::Unknown ? O_CREAT : 0;
  bool read_only = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | create, 0666);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int first_error = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      read_only = true;
    } else if (errno == ENOENT && status == OpenStatus::Unknown) {
      // The file could not be created: the refusal of the creation is the reason to show.
      errno = first_error;
    }
  }
  if (fd < 0) detail::stop_with(detail::open_stop_for(errno), unit, path);

  u->file.own(fd);
  struct stat info {};
  const bool disk_file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (status == OpenStatus::Unknown && !read_only) {
    // Other runs may read the file while it is written, but not write it themselves.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      u->file.reset();
      detail::stop_with(kOpenFailureStop, unit, path);
    }
  }
  u->number = unit;
  u->path = std::move(path);
  u->read_only = read_only;
  u->truncate_mark = disk_file;
  u->empty_at_close = disk_file && !read_only && status == OpenStatus::Unknown;
  u->reader.discard();
  u->connected = true;
  if (published_) detail::publish_unit(unit, fd, u->empty_at_close ? 0 : -1);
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
  if (Unit* u = detail::slot(*this, unit)) detail::close_unit(*u, published_);
}

void UnitTable::close_all() noexcept {
  for (int unit = 0; unit < detail::kUnitSlots; ++unit) {
    detail::close_unit(units_[unit], published_);
  }
}

std::string UnitTable::unit_path(int unit) const {
  const Unit* u = detail::slot(*this, unit);
  if (u != nullptr && u->connected) return u->path;
  if (unit == kConsoleUnit) return detail::kConsolePath;
  return {};
}

void UnitTable::open_standard_input(int unit) {
  Unit* u = detail::slot(*this, unit);
  if (u == nullptr || unit == kConsoleUnit) detail::stop_with(kOpenFailureStop, unit, "");
  detail::close_unit(*u, published_);
  try {
    u->path = detail::kStandardInputPath;
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  u->file.borrow(0);
  u->number = unit;
  u->read_only = true;
  u->truncate_mark = u->empty_at_close = false;
  u->reader.discard();
  u->connected = true;
}

void UnitTable::raise_stop(int number, int unit) const {
  detail::stop_with(number, unit, unit_path(unit));
}

void UnitTable::write_record(int unit, std::string_view record) {
  write_record(unit, record, LineEnd::CrLf);
}

void UnitTable::write_record(int unit, std::string_view record, LineEnd line_end) {
  Unit& u = detail::unit_for_io(units_, unit);
  if (u.read_only) detail::stop_with(kReadOnlyStop, unit, u.path);
  const int fd = u.file.get();
  if (u.reader.buffered() > 0) {
    // Records were read ahead of the position the program is at: write from that position.
    ::lseek(fd, -static_cast<off_t>(u.reader.buffered()), SEEK_CUR);
  }
  u.reader.discard();
  try {
    u.out.assign(record);
    u.out += line_end == LineEnd::CrLf ? "\r\n" : "\n";
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, u.path);
  }
  if (!u.truncate_mark) {
    if (!detail::write_fully(fd, u.out.data(), u.out.size())) {
      detail::stop_with(kWriteErrorStop, unit, u.path);
    }
    return;
  }
  // First record on a disk file: it ends the file. Until the cut is made, an interrupt leaves
  // the file empty (if it was opened "UNKNOWN") or cut right after the finished record.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) detail::stop_with(kWriteErrorStop, unit, u.path);
  if (!detail::write_fully(fd, u.out.data(), u.out.size())) {
    detail::stop_with(kWriteErrorStop, unit, u.path);
  }
  const off_t end = start + static_cast<off_t>(u.out.size());
  if (published_) detail::publish_cut(unit, end);
  u.empty_at_close = false;
  while (::ftruncate(fd, end) != 0) {
    if (errno != EINTR) detail::stop_with(kWriteErrorStop, unit, u.path);
  }
  u.truncate_mark = false;
  if (published_) detail::publish_cut(unit, -1);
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
std::string unit_path(int unit) { return default_units().unit_path(unit); }
void raise_stop(int number, int unit) { default_units().raise_stop(number, unit); }
void write_record(int unit, std::string_view record) {
  default_units().write_record(unit, record);
}
void write_record(int unit, std::string_view record, LineEnd line_end) {
  default_units().write_record(unit, record, line_end);
}
void open_standard_input(int unit) { default_units().open_standard_input(unit); }

}  // namespace rec
