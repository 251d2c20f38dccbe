/*
 * Takes an exclusive flock on the current directory for the object's lifetime, and stops with
 * kOpenFailureStop if another holder already has it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include <gridspline/records/records.h>
#include <gridspline/records/detail/run_stop.h>
#include <gridspline/records/detail/unit_table.h>

namespace gridspline::rec {

FolderLock::FolderLock(int unit, std::string_view name) {
  fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // Saved first, because close may overwrite errno.
  const int error = errno;
  ::close(fd_);
  // Keeps the destructor from closing the same descriptor again.
  fd_ = -1;
  if (error != EWOULDBLOCK) return;  // a file system without locks: nothing to keep apart
  std::string path;
  try {
    path = detail::full_path(detail::trim_name(name));
  } catch (const std::bad_alloc&) {
    detail::stop_with(kMemoryStop, unit, "");
  }
  detail::stop_with(kOpenFailureStop, unit, path);
}

FolderLock::~FolderLock() {
  // Closing the descriptor is what gives up the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace gridspline::rec
