#include "records/unit_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "records/interrupts.h"
#include "records/records.h"
#include "records/run_stop.h"
#include "records/run_stop.h"

namespace rec {
namespace detail {
namespace {

std::array<std::unique_ptr<Unit>, kMaxUnits> g_units;

bool valid_unit(int unit) { return unit >= 0 && unit < kMaxUnits; }

bool is_blank(char c) { return c == ' '; }

}  // namespace

std::string_view trim_name(std::string_view name) {
  std::size_t first = 0;
  while (first < name.size() && is_blank(name[first])) ++first;
  name.remove_prefix(first);
  auto drop_tail = [](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
  };
  name = drop_tail(name);
  if (name.size() > kMaxName) name = drop_tail(name.substr(0, kMaxName));
  return name;
}

std::string full_path(std::string_view trimmed) {
  std::string joined;
  if (trimmed.empty() || trimmed.front() != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return {};
      cwd.resize(cwd.size() * 2);
    }
    joined = cwd.data();
    joined += '/';
  }
  joined.append(trimmed);
  // Lexical clean-up: the path shown in messages is the one opened, component by component.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out.append(part);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

int open_stop_for_errno(int error) noexcept {
  switch (error) {
    case EACCES:
    case EISDIR:
    case EPERM:
    case EROFS:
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
      return kOpenFailureStop;
  }
}

Unit* connected(int unit) {
  if (!valid_unit(unit)) return nullptr;
  Unit* u = g_units[static_cast<std::size_t>(unit)].get();
  if (u != nullptr || unit != kConsoleUnit) return u;
  try {
    auto console = std::make_unique<Unit>();
    console->number = kConsoleUnit;
    console->fd = 1;
    console->console = true;
    console->path = kConsolePath;
    g_units[kConsoleUnit] = std::move(console);
  } catch (const std::bad_alloc&) {
    throw Stop(kMemoryStop, kConsoleUnit, kConsolePath);
  }
  return g_units[kConsoleUnit].get();
}

Unit& connected_or_stop(int unit) {
  Unit* u = connected(unit);
  if (u == nullptr) throw Stop(kOpenFailureStop, unit, std::string());
  return *u;
}

}  // namespace detail

using detail::Unit;

void open(int unit, std::string_view name, OpenStatus status) {
  std::string_view trimmed = detail::trim_name(name);
  std::string path;
  try {
    path = detail::full_path(trimmed);
  } catch (const std::bad_alloc&) {
    throw Stop(kMemoryStop, unit, std::string());
  }
  if (!detail::valid_unit(unit)) throw Stop(kOpenFailureStop, unit, path);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    throw Stop(kNameErrorStop, unit, path);
  }
  if (path.empty()) throw Stop(kOpenFailureStop, unit, std::string(trimmed));
  if (path.size() > detail::kMaxName) throw Stop(kNameErrorStop, unit, path);

  // A unit opened again is first released, with the close rules of its previous file.
  close(unit);

  std::unique_ptr<Unit> u;
  try {
    u = std::make_unique<Unit>();
  } catch (const std::bad_alloc&) {
    throw Stop(kMemoryStop, unit, path);
  }
  const bool unknown = status == OpenStatus::Unknown;
  int flags = O_RDWR | O_CLOEXEC | (unknown ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  bool read_only = false;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    int first_error = errno;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A missing file that could not be created is refused access, not missing.
    if (fd < 0 && errno == ENOENT && unknown) errno = first_error;
    read_only = fd >= 0;
  }
  if (fd < 0) throw Stop(detail::open_stop_for_errno(errno), unit, path);

  struct stat info {};
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Other processes may read an output while we write it, but not write it too: an advisory
  // exclusive lock on every file we may write as an output. Inputs take no lock.
  if (unknown && !read_only && regular) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      throw Stop(kOpenFailureStop, unit, path);
    }
  }
  u->number = unit;
  u->fd = fd;
  u->read_only = read_only;
  u->truncate_mark = regular;
  u->empty_on_close = unknown && !read_only && regular;
  u->path = std::move(path);
  detail::mirror_unit(unit, fd, u->empty_on_close ? detail::kCutToEmpty : detail::kCutNothing);
  detail::g_units[static_cast<std::size_t>(unit)] = std::move(u);
}

namespace {

OpenStatus status_from_text(int unit, std::string_view name, std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "OLD") return OpenStatus::Old;
  if (upper == "UNKNOWN") return OpenStatus::Unknown;
  throw Stop(kOpenFailureStop, unit, detail::full_path(detail::trim_name(name)));
}

}  // namespace

void open(int unit, std::string_view name, std::string_view status) {
  open(unit, name, status_from_text(unit, name, status));
}

void open(int unit, std::string_view name, int status_code) {
  if (status_code == static_cast<int>(OpenStatus::Old)) return open(unit, name, OpenStatus::Old);
  if (status_code == static_cast<int>(OpenStatus::Unknown)) {
    return open(unit, name, OpenStatus::Unknown);
  }
  throw Stop(kOpenFailureStop, unit, detail::full_path(detail::trim_name(name)));
}

void close(int unit) {
  if (!detail::valid_unit(unit)) return;
  std::unique_ptr<Unit>& slot = detail::g_units[static_cast<std::size_t>(unit)];
  if (!slot) return;
  Unit& u = *slot;
  if (!u.console) {
    // Cut first, then release the mirror: an interrupt in between cuts again, harmlessly.
    if (u.empty_on_close) detail::apply_cut(u.fd, detail::kCutToEmpty);
    detail::mirror_unit(unit, -1, detail::kCutNothing);
    ::close(u.fd);
  }
  slot.reset();
}

void close_all() noexcept {
  for (int unit = 0; unit < detail::kMaxUnits; ++unit) close(unit);
}

std::string unit_path(int unit) {
  if (unit == kConsoleUnit) {
    Unit* u = detail::connected(unit);
    return u->path;
  }
  if (!detail::valid_unit(unit)) return {};
  Unit* u = detail::g_units[static_cast<std::size_t>(unit)].get();
  return u != nullptr ? u->path : std::string();
}

namespace {

// Reused between records: the record and its CR LF go out in one write.
std::string g_out;

}  // namespace

void write_record(int unit, std::string_view record) {
  Unit& u = detail::connected_or_stop(unit);
  if (u.read_only) throw Stop(kReadOnlyStop, unit, u.path);
  // Bytes read ahead of the current record are given back, so the record lands right after the
  // last record read.
  if (u.reader.pending() > 0) {
    ::lseek(u.fd, -static_cast<off_t>(u.reader.pending()), SEEK_CUR);
    u.reader.reset();
  }
  try {
    g_out.assign(record);
    g_out += "\r\n";
  } catch (const std::bad_alloc&) {
    throw Stop(kMemoryStop, unit, u.path);
  }
  const bool first_cut = u.truncate_mark;
  if (first_cut) detail::mirror_cut(unit, detail::kCutAtPosition);
  const char* p = g_out.data();
  std::size_t left = g_out.size();
  while (left > 0) {
    ssize_t n = ::write(u.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Stop(kWriteErrorStop, unit, u.path);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (first_cut) {
    off_t here = ::lseek(u.fd, 0, SEEK_CUR);
    if (here < 0 || ::ftruncate(u.fd, here) != 0) throw Stop(kWriteErrorStop, unit, u.path);
    u.truncate_mark = false;
    u.empty_on_close = false;
    detail::mirror_cut(unit, detail::kCutNothing);
  }
}

}  // namespace rec
