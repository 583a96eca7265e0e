#pragma once
// Files shared between processes and threads, the same way on every system.
// Failures throw Error with the path and the system's reason, unless a
// function says otherwise.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skarvel {

// Moves `from` over `to` in the same folder. Atomic where the system allows
// it (POSIX rename); on Windows a replace that a reader's open handle
// blocks is retried for a few seconds before it fails.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` unless `to` exists; false (and nothing moved) when
// it does. Works on file systems without hard links (FAT, exFAT).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` with `content` only if no file of that name exists; false
// when one does. The existence check and the creation are one step.
bool create_exclusive(const std::filesystem::path& path, std::string_view content);

// Writes `content` to a new or truncated `path` and flushes it to the disk
// before returning. `mode` (e.g. 0600) applies before any byte is written,
// when given (ignored on Windows).
void write_durably(const std::filesystem::path& path, std::string_view content, int mode = -1);

// The whole content of a file, opened so that a writer may replace or
// delete it meanwhile (on Windows: shared for delete). Empty when the file
// cannot be read.
std::optional<std::string> read_file_shared(const std::filesystem::path& path);

// An exclusive lock on `path` (created when missing) held by this object,
// excluding other holders in this and every other process.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};

// What tells two names of one file apart from two files.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A file's size and last modification, nanoseconds since the Unix epoch.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A folder held open, so that files in it are looked at by name without
// walking the folder's path again each time (a listing that looks at every
// clip on each request). Where the system offers no lookup relative to an
// open folder, or the folder could not be opened, the joined path is used.
class OpenFolder {
 public:
  explicit OpenFolder(const std::filesystem::path& path);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // The stamp of the file named `name` (UTF-8, one component: no separator)
  // in the folder; none when it is missing or cannot be looked at.
  std::optional<FileStamp> stamp(const std::string& name) const;

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// Everything one look at a file tells (links followed): which file it is,
// its size, its last modification and last change of content or metadata
// (nanoseconds since the Unix epoch; the change time is 0 where the system
// keeps none), how many names it has, and whether it is a regular file.
struct FileStatus {
  FileIdentity identity;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t links = 0;
  bool regular = false;
};
std::optional<FileStatus> file_status(const std::filesystem::path& path);

// Flushes an existing file's data to the disk. A file system that offers
// no flush is not an error.
void flush_file(const std::filesystem::path& path);

// Makes the names in a folder durable where the system allows it; never
// fails (some file systems refuse, and the files' own data is on disk).
void flush_folder(const std::filesystem::path& path) noexcept;

// Copies the bytes of `from` into a new or truncated file `to`, flushed to
// the disk; no permissions or times are copied, so it works on file
// systems that refuse them (FAT, exFAT). Shares the blocks where the file
// system offers it.
void copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to);

// The id of this process, and whether a process with the given id lives.
std::int64_t current_process_id();
bool process_alive(std::int64_t pid);

// This machine's network name as the system reports it; empty when it
// reports none.
std::string host_name();

// Calendar time: local and UTC fields of a moment, and the moment UTC
// fields name. Thread-safe.
std::optional<std::tm> local_time(std::time_t when);
std::optional<std::tm> utc_time(std::time_t when);
std::time_t time_from_utc(std::tm fields);

}  // namespace skarvel
