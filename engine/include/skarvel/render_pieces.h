#pragma once
// Rendered pieces of a game (interpolated replays, scenes, plain trimmed
// clips) kept by content key, so that a render never makes the same bytes
// twice and never takes a piece made from other inputs.
//
// A piece's key is a hash of everything its bytes depend on: the ffmpeg
// build, the source file's identity (name, size, modification time) and the
// command that makes it, with paths replaced by what they stand for (the
// source by its identity, a label image by its text and font, an
// intermediate by its own key). The key is part of the piece's file name,
// and a piece appears under that name only complete (written under a
// temporary name, renamed on success), so a failed or cancelled render
// leaves nothing a later key could match.
//
// Pieces live in <cache>/pieces; the names the rest of the system knows
// (.cache/scenes/<stem>_sceneNN.mp4, the trimmed clips in .output) are hard
// links to them (copies where the file system has no links).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skarvel {

inline constexpr const char* PIECES_DIR_NAME = "pieces";
inline constexpr const char* PIECE_INDEX_NAME = "index.json";
// How many versions of each clip's pieces a game keeps: the latest and one older.
inline constexpr std::size_t PIECE_VERSIONS_KEPT = 2;

// "<file name> <size> <modification time in ns>" of an existing file; throws
// NotFoundError when it is missing.
std::string _source_identity(const std::filesystem::path& source);

// The key of a command: a hash of the ffmpeg version line, the extra lines
// and the arguments, each argument that equals a key of `stand_ins`
// replaced by its value. 32 lower-case hex digits.
std::string _content_key(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& stand_ins,
                         const std::vector<std::string>& extra,
                         const std::string& ffmpeg_version);

class PieceStore {
 public:
  explicit PieceStore(std::filesystem::path cache_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // <cache>/pieces/<kind>-<key><ext>.
  std::filesystem::path path(const std::string& kind, const std::string& key,
                             const std::string& ext) const;

  // Records `pieces` as the latest version of `clip`'s pieces, with the
  // scene file published from `scene_piece` (when there is one), keeping
  // PIECE_VERSIONS_KEPT versions per clip; a version made of the same
  // pieces as an older one replaces it.
  void remember(const std::string& clip, const std::vector<std::filesystem::path>& pieces,
                const std::filesystem::path& scene_name = {},
                const std::filesystem::path& scene_piece = {}) const;

  // Removes every piece no remembered version names, and every file
  // directly in `scenes_dir` that is not a kept version's scene file still
  // linked to its piece. Temporaries of renders under way are left alone.
  // Failures to remove are ignored.
  void prune(const std::filesystem::path& scenes_dir) const;

 private:
  std::filesystem::path dir_;
};

// Makes `name` the same file as `piece`, replacing any file of that name
// atomically: a hard link, or a copy where links are not possible.
void publish_piece(const std::filesystem::path& piece, const std::filesystem::path& name);

}  // namespace skarvel
