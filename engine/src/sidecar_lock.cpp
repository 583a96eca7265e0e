/*
 * Holds an exclusive flock on a file beside clips.json for the object's lifetime, waiting as long
 * as needed, so cooperating processes take turns.
 */
#include "skarvel/sidecar_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "skarvel/errors.h"

namespace skarvel {

SidecarLock::SidecarLock(const std::filesystem::path& clips_json) {
  const std::filesystem::path lock_path = clips_json.parent_path() / SIDECAR_LOCK_NAME;
  // O_CLOEXEC keeps an exec'd child from inheriting the descriptor and prolonging the lock.
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    throw Error("Cannot lock " + clips_json.string() + ": " + std::strerror(errno));
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd_);
    throw Error("Cannot lock " + clips_json.string() + ": " + std::strerror(err));
  }
}

SidecarLock::~SidecarLock() {
  ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace skarvel
