#pragma once
// The body of the command that makes the preview copies of game folders
// ahead of time (the command line itself only parses its arguments).
#include <filesystem>
#include <ostream>
#include <vector>

namespace skarvel {

// For each folder in order: makes a store with `workers` workers and no
// pause, starts it with the folder's source clips sorted by name, rewrites
// "\r<name>: <ready>/<total>" on `out` once a second while it works, then
// writes "\r<name>: <ready>/<total> ready in <s>s" (plus
// ", <n> FAILED (<first error>)" when copies failed) and a newline.
// A folder that cannot be listed is reported on `err` and counts as failed.
// Returns the exit status: 1 when any copy or folder failed, else 0.
int make_proxies_for_folders(const std::vector<std::filesystem::path>& folders, int workers,
                             std::ostream& out, std::ostream& err);

}  // namespace skarvel
