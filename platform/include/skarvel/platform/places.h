#pragma once
// Where things live on this system, and handing things to the desktop.
#include <filesystem>
#include <string>

namespace skarvel {

// The user's home folder (HOME, else the account's; USERPROFILE on
// Windows). Empty when none is known.
std::filesystem::path home_dir();

// The home folder of the account named `user` (for "~user"). Empty when
// there is no such account, or where the system has no such lookup
// (Windows).
std::filesystem::path home_dir_of(const std::string& user);

// The base folders for configuration and caches: APPDATA and LOCALAPPDATA
// on Windows, ~/Library/Application Support and ~/Library/Caches on macOS,
// XDG_CONFIG_HOME / XDG_CACHE_HOME (when absolute) or ~/.config and
// ~/.cache elsewhere. Callers append their own folder name.
std::filesystem::path config_base_dir();
std::filesystem::path cache_base_dir();

// The running program's own file (empty when the system cannot tell).
std::filesystem::path own_executable();

// Opens a URL, file or folder in the desktop's default application,
// without waiting for it. Throws ToolError when no opener can start.
void open_in_default_app(const std::string& target);

// Names the calling thread for debuggers and process listings (cut to what
// the system allows). Does nothing where threads have no names.
void set_thread_name(const std::string& name);

// Hands freed heap memory back to the system where the allocator keeps it.
void release_free_memory();

// How many cores this process may run on: those its affinity allows where
// the system has affinity (a process or container pinned to two cores of
// sixteen gets 2), else the machine's count. At least 1. Work split "one
// piece per core" sizes itself by this, so a pinned render does not start
// more processes than it has cores.
int usable_cores();

// This process's limit on open files now in force (0: no limit known).
long open_file_limit();

// Raises this process's limit on open files to its maximum, where there is
// such a limit. Returns the limit now in force (0: no limit known).
long raise_open_file_limit();

}  // namespace skarvel
