#include "skarvel/sidecar_lock.h"

#include "skarvel/errors.h"

namespace skarvel {

SidecarLock::SidecarLock(const std::filesystem::path& clips_json) {
  try {
    lock_.emplace(clips_json.parent_path() / SIDECAR_LOCK_NAME);
  } catch (const Error& e) {
    // "Cannot lock <lock file>: reason" names the store's file instead.
    const std::string what = e.what();
    const auto colon = what.rfind(": ");
    throw Error("Cannot lock " + clips_json.string() + (colon == std::string::npos ? "" : what.substr(colon)));
  }
}

SidecarLock::~SidecarLock() = default;

}  // namespace skarvel
