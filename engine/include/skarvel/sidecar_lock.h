#pragma once
// The advisory lock that every read-modify-write of a game's clips.json
// holds, in every process: the store's saves and the Drive merge. It is an
// exclusive file lock on the hidden file ".clips.json.lock" beside clips.json,
// never on clips.json itself: each write replaces clips.json by a rename, so
// a lock taken on it would stay with the replaced file and two writers could
// each hold "the" lock. The lock file is never removed (removing it would let
// a waiter lock a file that is no longer the one others open).
#include <filesystem>
#include <optional>

#include "skarvel/platform/files.h"

namespace skarvel {

inline constexpr const char* SIDECAR_LOCK_NAME = ".clips.json.lock";

class SidecarLock {
 public:
  // Blocks until the lock on the clips.json at `clips_json` is held. Throws
  // Error when the lock file cannot be opened or locked.
  explicit SidecarLock(const std::filesystem::path& clips_json);
  ~SidecarLock();
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;

 private:
  std::optional<FileLock> lock_;
};

}  // namespace skarvel
