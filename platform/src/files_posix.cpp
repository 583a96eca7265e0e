// Files, locks, times and process ids on POSIX systems (Linux, macOS).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/platform/files.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// Callers hand in the error number instead of leaving it to be read here, because closing a
// descriptor on the way out may already have changed errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw Error(what + " " + path.string() + ": " + std::strerror(err));
}

std::int64_t modified_ns(const struct stat& st) {
#if defined(__APPLE__)
  return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#elif defined(SKARVEL_PORTABLE_POSIX)
  // This branch has whole seconds only, so two changes within the same second give equal times.
  return static_cast<std::int64_t>(st.st_mtime) * 1'000'000'000;
#else
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
}

// The change time also moves when only the mode, owner or link count changes, and a program cannot
// set it back as it can the modification time.
std::int64_t changed_ns(const struct stat& st) {
#if defined(__APPLE__)
  return static_cast<std::int64_t>(st.st_ctimespec.tv_sec) * 1'000'000'000 + st.st_ctimespec.tv_nsec;
#elif defined(SKARVEL_PORTABLE_POSIX)
  return static_cast<std::int64_t>(st.st_ctime) * 1'000'000'000;
#else
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
#endif
}

// A flush failing this way means the file system has none to offer.
bool no_flush(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// write may take only part of the data, so the loop moves on by what was taken: of 10 bytes with 4
// accepted, the next call offers the remaining 6. On false, errno still holds the reason, and part
// of the content may already be in the file.
bool write_all(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes a file's data to the disk itself, not only to the drive's cache
// where the system can tell them apart (macOS).
int flush_fd(int fd) {
#if defined(F_FULLFSYNC)
  // Not every file system accepts the full flush, so a refusal falls back to plain fsync, whose
  // result then counts.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

// rename swaps the name in one step: others see either the old or the new file, and a reader with
// the old one open keeps it.
void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot replace", to, errno);
}

// False means only that the target name is taken, and `from` then stays where it is. Other
// failures throw.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // A hard link cannot replace an existing name; on a file system without
  // links (FAT, exFAT) the check and the move are two steps.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  const int err = errno;
  if (err == EEXIST) return false;
  // These errors say that linking is not possible here, not that the move is, so they lead to the
  // two-step way. A real move to another file system still fails at the rename below.
  if (err != EPERM && err != ENOTSUP && err != ENOSYS && err != EOPNOTSUPP && err != EXDEV) {
    fail("Cannot move", from, err);
  }
  std::error_code ec;
  // With `ec` the check does not throw. A lookup that fails counts as not existing and leaves the
  // verdict to rename.
  if (fs::exists(to, ec)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot move", from, errno);
  return true;
}

// O_EXCL makes the check and the creation one step, so of several processes racing for a name
// exactly one gets true. The content follows afterwards, so another process may see the file while
// it is still empty. Nothing is flushed to the disk here.
bool create_exclusive(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail("Cannot create", path, errno);
  }
  const bool ok = write_all(fd, content);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) fail("Cannot write", path, err);
  return true;
}

// Writes in place: the old content is gone once the file is open, and a failure leaves what was
// written so far. A negative mode means 0666 less the umask for a new file and leaves an existing
// file's mode alone. Unlike flush_file, it treats any failed flush as an error.
void write_durably(const fs::path& path, std::string_view content, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        mode >= 0 ? static_cast<mode_t>(mode) : 0666);
  if (fd < 0) fail("Cannot write", path, errno);
  // O_CREAT applies the mode only to a new file; make an existing one
  // match too before the content lands in it.
  if ((mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) || !write_all(fd, content) ||
      flush_fd(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail("Cannot write", path, err);
  }
  // Some file systems, NFS among them, report a failed write only at close, so its result counts
  // too.
  if (::close(fd) != 0) fail("Cannot write", path, errno);
}

std::optional<std::string> read_file_shared(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, which nobody checks, so the result is an empty
  // string and not nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Creates the file if needed and waits without limit for the lock. flock ties the lock to this one
// opening, so two FileLocks on the same path exclude each other even within one process. O_CLOEXEC
// keeps programs started meanwhile from inheriting the descriptor and with it the lock.
FileLock::FileLock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("Cannot lock", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    fail("Cannot lock", path, err);
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  ::close(static_cast<int>(handle_));  // closing the only descriptor releases the lock
}

// Device and inode together name a file, so two paths with equal pairs lead to the same one. stat
// follows symbolic links, so a link gives its target's identity.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_size), modified_ns(st)};
}

// A folder that cannot be opened raises no error: the handle stays negative and stamp() goes by
// the path.
OpenFolder::OpenFolder(const fs::path& path)
    : path_(path), handle_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

OpenFolder::~OpenFolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<FileStamp> OpenFolder::stamp(const std::string& name) const {
  if (handle_ < 0) return file_stamp(path_ / name);
  struct stat st {};
  // The lookup starts from the open descriptor, so it still finds the same folder after a rename
  // and need not walk the whole path each time.
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, 0) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_size), modified_ns(st)};
}

std::optional<FileStatus> file_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStatus status;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modified_ns = modified_ns(st);
  status.changed_ns = changed_ns(st);
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.regular = S_ISREG(st.st_mode);
  return status;
}

void flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open", path, errno);
  const int rc = flush_fd(fd);
  const int err = errno;
  ::close(fd);
  // A file system without a flush is accepted silently, while a real write error throws.
  if (rc != 0 && !no_flush(err)) fail("Cannot write to disk", path, err);
}

// On POSIX a new or renamed entry belongs to the folder's own data, so flushing the file alone may
// not keep its name through a power cut. This is best effort: failures are dropped.
void flush_folder(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Copies content only, as a new target gets default permissions. `from` and `to` must be different
// files, since opening the target empties it before anything is read.
void copy_file_content(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("Cannot read", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    fail("Cannot write", to, err);
  }
  auto give_up = [&](const std::string& what) {
    const int err = errno;
    ::close(in);
    ::close(out);
    throw Error("Cannot copy " + from.string() + " to " + to.string() + ": " + what + ": " +
                std::strerror(err));
  };
  bool shared = false;
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
  // FICLONE lets both files share the same disk blocks until one is changed, so no data moves.
  // File systems that cannot do so refuse, and the plain copy below takes over.
  shared = ::ioctl(out, FICLONE, in) == 0;
#endif
  if (!shared) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        give_up("read");
      }
      if (n == 0) break;
      if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) give_up("write");
    }
  }
  if (flush_fd(out) != 0 && !no_flush(errno)) give_up("flush");
  ::close(in);
  if (::close(out) != 0) give_up("close");
}

std::string host_name() {
  char name[256] = {};
  // A name that is cut short may come without its ending zero. Holding back one byte of the zeroed
  // array keeps the string ended.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::int64_t current_process_id() { return ::getpid(); }

bool process_alive(std::int64_t pid) {
  // kill takes zero and negative numbers as process groups, so they must not reach it. Signal 0
  // delivers nothing and only checks that the process exists.
  if (pid <= 0) return false;
  // EPERM: it lives, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::tm> local_time(std::time_t when) {
  std::tm fields{};
  // Fails when the year does not fit the int in std::tm.
  if (::localtime_r(&when, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::optional<std::tm> utc_time(std::time_t when) {
  std::tm fields{};
  if (::gmtime_r(&when, &fields) == nullptr) return std::nullopt;
  return fields;
}

std::time_t time_from_utc(std::tm fields) {
  // Days from the civil date (proleptic Gregorian), without the time zone
  // that mktime would apply and without timegm, which not every system has.
  const long long y = static_cast<long long>(fields.tm_year) + 1900 - (fields.tm_mon < 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  const long long m = fields.tm_mon + 1;
  // Rounds down for negative years as well: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + fields.tm_mday - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1 January 1970, y is 1969, era 4, yoe 369, doy 306
  // and doe 135080, so 584388 + 135080 - 719468 = 0, the Unix epoch.
  const long long days = era * 146097 + doe - 719468;
  // Day, hour, minute and second are simply added, so values beyond their range carry over: hour
  // 25 is 1 o'clock on the next day.
  return static_cast<std::time_t>(days * 86400 + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec);
}

}  // namespace skarvel
