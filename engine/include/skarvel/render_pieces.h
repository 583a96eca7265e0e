#pragma once
// Rendered pieces of a game (interpolated replays, scenes, plain trimmed
// clips) kept by content key, so that a render never makes the same bytes
// twice and never takes a piece made from other inputs, or a damaged one.
//
// A piece's key is a hash of everything its bytes depend on: the versions of
// ffmpeg and the libraries that shape the bytes, the source file's content
// (size and sampled blocks, never its name or time) and the command that
// makes it, with paths replaced by what they stand for (the source by its
// content, a label image by its text, font and drawing code, an
// intermediate by its own key) and without the arguments that change only
// logging, progress or the decoder's hardware. The key is part of the
// piece's file name.
//
// A piece is trusted only when whole: it is written under a temporary name
// unique to its writer (host, process, thread), flushed to disk, measured
// (a decode of its end gives its length) and renamed into place together
// with its record (size, length) in the game's piece index; before reuse it
// is checked against that record again (size, and a decode of its end), and
// made again when the check fails.
//
// The index (<cache>/pieces/index.json) is shared by every process that
// renders the game (both front ends, several machines on one share): every
// read-modify-write holds one cross-process lock. A render leases the pieces
// it plans to use; clean-up never removes a leased piece, and keeps the
// game's pieces within a disk budget, least recently used first.
//
// Pieces live in <cache>/pieces; the scene previews
// (.cache/scenes/<stem>_sceneNN.mp4) are hard links to them (copies where
// the file system has no links); the trimmed clips in .output are files of
// their own (copies, or reflinks where the file system offers them). A
// published file that still is what was published from its piece is never
// written again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skarvel {

inline constexpr const char* PIECES_DIR_NAME = "pieces";
inline constexpr const char* PIECE_INDEX_NAME = "index.json";
inline constexpr const char* PIECE_LOCK_NAME = ".index.lock";
// How many versions of each clip's pieces a game keeps at most: the latest
// and one older.
inline constexpr std::size_t PIECE_VERSIONS_KEPT = 2;
// The default disk budget of a game's rendered pieces.
inline constexpr std::uint64_t DEFAULT_RENDER_CACHE_BUDGET = 2'000'000'000;
// A lease or temporary of another machine counts as live this long after
// it was taken or last written.
inline constexpr double FOREIGN_WRITER_STALE_S = 15 * 60;

// The disk budget every render of this process keeps a game's pieces
// within (bytes; 0: no budget). Set by the front ends from their settings.
void set_render_cache_budget(std::uint64_t bytes);
std::uint64_t render_cache_budget();

// This machine's name made safe for a file name (letters, digits, "_").
std::string _host_token();

// The key of a command: a hash of the version text, the extra lines and the
// arguments, each argument that equals a key of `stand_ins` replaced by its
// value; "-y", "-hide_banner", "-nostats" and the options "-loglevel",
// "-v", "-stats_period", "-progress" and "-hwaccel" with their values do not
// count. 32 lower-case hex digits.
std::string _content_key(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& stand_ins,
                         const std::vector<std::string>& extra, const std::string& versions);

// The parts of `ffmpeg -version` output that shape rendered bytes: the
// release without the distribution's revision ("ffmpeg version 5.1.6" from
// "ffmpeg version 5.1.6-0+deb12u1 Copyright ..."), and the library lines
// ("libavcodec 59. 37.100 / 59. 37.100"), one a line.
std::string _tool_versions_text(const std::string& version_output);

// At most this many pieces are checked by one ffmpeg run.
constexpr std::size_t PIECE_CHECK_BATCH = 24;

// The command that checks pieces: decodes the last part of each one's
// first video stream with errors fatal, printing each frame's time; the
// frames of pieces[i] are those of stream i.
std::vector<std::string> _piece_check_args(const std::vector<std::filesystem::path>& pieces);
// Per stream of `count`, the end time in seconds of the last frame that
// _piece_check_args printed (framecrc text); nothing for a stream without one.
std::vector<std::optional<double>> _parse_piece_check(const std::string& framecrc,
                                                      std::size_t count);

class PieceStore {
 public:
  explicit PieceStore(std::filesystem::path cache_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // <cache>/pieces/<kind>-<key><ext>.
  std::filesystem::path path(const std::string& kind, const std::string& key,
                             const std::string& ext) const;

  // The hidden temporary a writer makes `name` under, unique per host,
  // process and thread: ".<stem>.<host>@<pid>-<tid>.part<ext>".
  static std::filesystem::path part_path(const std::filesystem::path& name);

  // Leases `pieces` (names in this store) for a render of this process and
  // marks them used now; returns the lease's id. Clean-up of any process
  // leaves them alone until the lease is released or its holder is gone.
  std::string lease(const std::vector<std::filesystem::path>& pieces) const;
  void release(const std::string& lease_id) const;

  // whole[i]: pieces[i] exists, has a record, its size is the recorded one
  // and a decode of its end reaches the recorded length. Runs ffmpeg, once
  // for many pieces.
  std::vector<bool> check(const std::vector<std::filesystem::path>& pieces) const;

  // Makes the finished temporary `part` the piece `piece` of `clip`: flushes
  // it to disk, measures it (InternalError when it does not decode), then,
  // holding the index lock, renames it into place and records it. The
  // temporary is gone afterwards in every case.
  void commit(const std::filesystem::path& part, const std::filesystem::path& piece,
              const std::string& clip) const;

  // Records `pieces` as the latest version of `clip`'s pieces, with the
  // scene file published from `scene_piece` (when there is one), keeping
  // PIECE_VERSIONS_KEPT versions per clip; a version made of the same
  // pieces as an older one replaces it.
  void remember(const std::string& clip, const std::vector<std::filesystem::path>& pieces,
                const std::filesystem::path& scene_name = {},
                const std::filesystem::path& scene_piece = {}) const;

  // Makes `name` hold the bytes of `piece`, replacing any file of that name
  // atomically, unless it already does (the same file, or the copy this
  // store published there and nobody changed since). `own_file`: always a
  // file of its own (a reflink or a copy), else a hard link where the file
  // system has them. Copies carry the content only (no permissions or
  // times). Throws Error when neither works.
  void publish(const std::filesystem::path& piece, const std::filesystem::path& name,
               bool own_file) const;

  // Clean-up, holding the index lock: removes the pieces no kept version
  // names, the files directly in `scenes_dir` that are not the published
  // scene of a piece still kept, and then the least recently used pieces
  // until the game's pieces and scene copies fit within `budget` bytes (0:
  // no budget). Leased pieces and temporaries are never removed. Failures
  // to remove are ignored.
  void prune(const std::filesystem::path& scenes_dir, std::uint64_t budget) const;

  // True when a render of any process holds a lease on this game now.
  bool has_live_lease() const;

  // Bytes the game's pieces and scene copies take now.
  std::uint64_t disk_usage(const std::filesystem::path& scenes_dir) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace skarvel
