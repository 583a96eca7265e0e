/*
 * Makes the preview copies for a list of game folders, one folder after another, and reports
 * progress on a terminal line. Each folder gets its own ProxyStore, which does the work on its
 * threads while this thread polls status() until nothing is under way. A folder that cannot be
 * read or a copy that fails sets the exit status to 1, and the remaining folders are still
 * handled.
 */
#include "skarvel/proxy_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "skarvel/proxy.h"
#include "skarvel/source_clip.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// The folder as an absolute path with links resolved and no trailing
// separator, so that its name is its last component.
fs::path resolve_folder(const fs::path& folder) {
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder));
  // "/games/a/" has an empty last component, and its parent path is "/games/a". The root stays as
  // it is.
  if (resolved.filename().empty() && resolved.has_parent_path()) resolved = resolved.parent_path();
  return resolved;
}

std::vector<std::string> source_clip_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (_is_source_clip(entry.path())) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the copies start in name order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int make_proxies_for_folders(const std::vector<fs::path>& folders, int workers, std::ostream& out,
                             std::ostream& err) {
  int exit_status = 0;
  for (const fs::path& given : folders) {
    fs::path folder;
    std::vector<std::string> names;
    try {
      folder = resolve_folder(given);
      if (!fs::is_directory(folder)) {
        err << "Game folder not found: " << given.string() << "\n" << std::flush;
        exit_status = 1;
        continue;
      }
      names = source_clip_names(folder);
    } catch (const std::exception& e) {
      err << "Cannot read game folder " << given.string() << ": " << e.what() << "\n"
          << std::flush;
      exit_status = 1;
      continue;
    }

    const std::string name = folder.filename().string();
    const auto started = std::chrono::steady_clock::now();
    // The empty pause function means the workers never hold back for other activity.
    ProxyStore store(folder, {}, workers);
    store.start(names);
    // Looked at every 0.1 s so that the command ends soon after the last
    // copy; the line is rewritten once a second.
    auto status = store.status();
    auto next_line = std::chrono::steady_clock::now();
    // Also waits for copies another process is making in this folder, as their claims count as
    // working.
    while (status["working"].get<bool>()) {
      if (std::chrono::steady_clock::now() >= next_line) {
        out << "\r" << name << ": " << status["ready"] << "/" << status["total"] << std::flush;
        // Advances from the planned time, not the current one, so polling delays do not add up.
        next_line += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = store.status();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << "\r" << name << ": " << status["ready"] << "/" << status["total"] << " ready in "
        << static_cast<long long>(std::nearbyint(elapsed)) << "s";
    const int failed = status["failed"].get<int>();
    if (failed > 0) {
      const auto& error = status["error"];
      out << ", " << failed << " FAILED (" << (error.is_string() ? error.get<std::string>() : "")
          << ")";
      exit_status = 1;
    }
    out << "\n" << std::flush;
    store.stop();
  }
  return exit_status;
}

}  // namespace skarvel
