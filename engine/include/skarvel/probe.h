#pragma once
// What a clip is: duration, frame size, frame rate and whether it has sound,
// learned by running ffprobe. Results are cached process-wide, keyed by the
// path text, the file size and the modification time (nanoseconds), so
// reopening an unchanged game runs no ffprobe at all.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/process.h"

namespace skarvel {

struct ClipInfo {
  double duration = 0.0;  // container length, seconds
  int width = 0;          // stored frame size (rotation metadata is not applied)
  int height = 0;
  double fps = 0.0;       // r_frame_rate as num / den; 0.0 when den is 0
  bool has_audio = false;
  bool operator==(const ClipInfo&) const = default;
};

inline constexpr std::size_t PROBE_CACHE_SIZE = 4096;

// The ffprobe command line for one file.
std::vector<std::string> _probe_args(const std::filesystem::path& path);

// Reads ffprobe's JSON output. Throws InputError (text without the file
// name) for text that is not JSON, no video stream, or a missing or
// malformed "duration", "width", "height" or "r_frame_rate".
ClipInfo _parse_probe_output(const std::string& json_text);

// Probes one file, through the cache. Failures are not cached. Throws
// NotFoundError for a missing file, ToolError when ffprobe cannot start or
// exits non-zero (naming the file, the exit status and ffprobe's message),
// InputError for output that does not describe a video. Every message names
// the file. Thread-safe.
ClipInfo probe(const std::filesystem::path& path);

// The outcome of probing one file of a probe_many call: `info` on success,
// otherwise `error` holds the failure's text.
struct ProbeResult {
  std::filesystem::path path;
  std::optional<ClipInfo> info;
  std::string error;
  bool ok() const { return info.has_value(); }
};

// Probes every path on a pool of min(n, processors (4 if unknown), 16)
// threads and returns one result per path in the given order. A failing
// probe never fails the call. An empty list starts no thread. Blocks until
// every probe has finished.
// Once `cancel` is set, no further probe starts, the running ffprobe runs
// are stopped, and the call throws CancelledError after its threads ended.
std::vector<ProbeResult> probe_many(const std::vector<std::filesystem::path>& paths,
                                    const CancelFlag* cancel = nullptr);

// The file in a game's .cache that keeps its clips' probe results between
// processes, keyed like the process-wide cache but by file name, so that a
// new process reopening an unchanged game runs no ffprobe.
inline constexpr const char* KEPT_PROBES_NAME = "probes.json";

// probe_many over clips of one game folder, using and then refreshing the
// results kept in `cache_dir` (the game folder's .cache)/probes.json: a
// kept result counts for a clip only while the clip's size and modification
// time are the ones it was probed at (a changed clip is probed again); an
// unreadable kept file is ignored and rewritten; the file then holds the
// given clips that could be probed and the earlier entries of clips not
// given whose file is still in the game folder. When `cache_dir` is not an existing folder this is probe_many:
// nothing is read or written, and the folder is never created (its presence
// means the game has been opened). A kept file that cannot be written is
// not an error. `cancel` as for probe_many; a cancelled call writes nothing.
std::vector<ProbeResult> probe_many_kept(const std::filesystem::path& cache_dir,
                                         const std::vector<std::filesystem::path>& paths,
                                         const CancelFlag* cancel = nullptr);

// What a file's bytes are known by, for keys of renders made from it:
// "<size>-<hash>" where the hash (SHA-256, 32 hex digits) covers the size
// and 16 blocks of 64 KiB spread evenly over the file (the whole file when
// it is smaller). Computed once per file identity (device, inode, size,
// modification and change times) and kept beside the probe cache, so a
// file replaced by another of the same size and time is read again, and a
// copy of a file (other times, other inode) gets the same id. Throws
// NotFoundError for a missing file, Error for one that cannot be read.
// Thread-safe.
std::string content_id(const std::filesystem::path& path);

// How many times this process has run ffprobe for probe() (cache misses).
std::uint64_t probe_run_count();

// Empties the probe cache (tests and benchmarks).
void _clear_probe_cache();

}  // namespace skarvel
