/*
 * Replaces a file in one step: the content goes to a temporary beside the target, is flushed to
 * disk, then renamed over it, so a reader finds the old text or the new, not a half-written one.
 * The second function only names a temporary, for callers that produce the output themselves and
 * rename it.
 */
#include "skarvel/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "skarvel/errors.h"

namespace skarvel {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::string_view tmp_suffix, int mode) {
  const std::filesystem::path tmp = path.string() + std::string(tmp_suffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        mode >= 0 ? static_cast<mode_t>(mode) : 0666);
  if (fd < 0) throw Error("Cannot write " + tmp.string() + ": " + errno_text(errno));
  // O_CREAT applies the mode only to a new file; make an existing temporary
  // match too before the content lands in it.
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw Error("Cannot write " + tmp.string() + ": " + errno_text(err));
  }
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by n until nothing is left.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error("Cannot write " + tmp.string() + ": " + errno_text(err));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target's name is not given to data still waiting to be
  // written.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    throw Error("Cannot write " + tmp.string() + ": " + errno_text(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw Error("Cannot replace " + path.string() + ": " + errno_text(errno));
  }
}

// Process id and thread hash keep concurrent writers apart, and the extension stays last:
// "reel.mp4" becomes ".reel.<pid>-<hash>.part.mp4".
std::filesystem::path hidden_part_path(const std::filesystem::path& output) {
  std::ostringstream name;
  name << "." << output.stem().string() << "." << ::getpid() << "-"
       << std::hash<std::thread::id>{}(std::this_thread::get_id()) << ".part"
       << output.extension().string();
  return output.parent_path() / name.str();
}

}  // namespace skarvel
