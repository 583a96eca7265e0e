#pragma once
// The picture a games library shows for a game: one frame of one of its
// clips, kept in a per-user cache outside the library. Nothing here writes
// into a game folder (a game's own .cache means "opened").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "skarvel/json_util.h"

namespace skarvel {

inline constexpr int COVER_WIDTH = 480;  // pixels

// Which frame is a game's cover.
struct CoverFrame {
  std::string clip;  // a plain file name inside the game folder
  double t = 0.0;    // seconds
  bool operator==(const CoverFrame&) const = default;
};

// The cover of the game folder `game` whose clips.json reads `clips_json`:
// the first enabled clip (by "order", absent or non-numeric counting as 0)
// with a POI and an existing plain file name, at its earliest POI; else the
// first video file of the folder by name at 1.0 s; else nothing. Reads only.
std::optional<CoverFrame> cover_in(const std::filesystem::path& game, const OrderedJson& clips_json);

// cover_in with the game's clips.json read leniently (unreadable: none).
std::optional<CoverFrame> cover_frame(const std::filesystem::path& game);

// $XDG_CACHE_HOME/skarvel/game-cards when that variable holds an absolute
// path, else ~/.cache/skarvel/game-cards.
std::filesystem::path cover_cache_dir();

// <cache_dir>/<game_id>/<clip stem>_<clip_bytes>_<t, two decimals>.jpg: a
// changed clip or cover time gives a new file.
std::filesystem::path cover_cache_path(const std::filesystem::path& cache_dir,
                                       const std::string& game_id, const std::string& clip,
                                       std::int64_t clip_bytes, double t);

// The cover of the game folder `game` (named `game_id` in the library) in
// `cache_dir`, made first when missing (under a hidden name, then renamed,
// so a reader never sees half a picture). Nothing when the game has no
// cover frame or its clip cannot be sized. Throws ToolError when ffmpeg
// fails, Error when the cache cannot be written.
std::optional<std::filesystem::path> cached_cover(const std::filesystem::path& cache_dir,
                                                  const std::filesystem::path& game,
                                                  const std::string& game_id,
                                                  int width = COVER_WIDTH);

}  // namespace skarvel
