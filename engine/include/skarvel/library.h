#pragma once
// The games library: one folder holding one folder per recorded game, and
// the read-only scan that lists them. The scan never creates, changes or
// deletes anything and tolerates folders that a sync is writing meanwhile:
// every read problem falls back silently.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/json_util.h"

namespace skarvel {

inline constexpr const char* DEFAULT_LIBRARY = "~/skarvel_games";
inline constexpr const char* GAME_MANIFEST_NAME = "game.json";
inline constexpr const char* SYNC_STATE_NAME = ".sync.json";
inline constexpr const char* SYNC_STATUS_NAME = ".sync_status.json";

// A leading "~" or "~user" expanded to that home folder; anything else
// unchanged.
std::filesystem::path expand_user(const std::string& path);

// The library folder: `explicit_dir` when given and not empty, else
// $SKARVEL_GAMES_DIR when set and not empty, else DEFAULT_LIBRARY; a leading
// "~" expanded. The folder need not exist.
std::filesystem::path default_library(const std::optional<std::string>& explicit_dir = std::nullopt);

// One game folder as the library lists it.
struct GameRecord {
  std::string id;         // the folder's name
  std::string title;      // game.json title, else clips.json game name, else id
  std::string team;
  std::string opponent;
  std::string venue;
  std::string when;       // "YYYY-MM-DD HH:MM" or empty
  std::string sort;       // "YYYY-MM-DDHH:MM" or empty
  std::int64_t clips = 0;                     // source clips now present
  std::optional<std::int64_t> expected_clips;  // from .sync.json
  std::int64_t bytes = 0;                     // total size of those clips
  std::string state;      // "incomplete", "empty" or "ready"
  bool opened = false;    // .cache exists
  bool reel = false;      // a master reel exists in .output
  bool interrupted = false;
  std::string synced_at;
  std::string device;

  // Keys id, title, team, opponent, venue, when, sort, clips,
  // expected_clips, bytes, state, opened, reel, interrupted, synced_at,
  // device, in that order.
  OrderedJson to_json() const;
  bool operator==(const GameRecord&) const = default;
};

// The game's display date and sort key from the manifest's "start_iso"
// (YYYY-MM-DDTHH:MM...), else a folder name ending in _YYYYMMDD_HHMM
// (optionally _N), else the folder's modification time in local time; both
// empty when that cannot be read.
struct GameWhen {
  std::string when;
  std::string sort;
};
GameWhen _when(const std::filesystem::path& folder, const OrderedJson& game);

// The record of one game folder. Never throws; reads only.
GameRecord game_info(const std::filesystem::path& folder);

// Records of every game folder in `library` (directories, links to
// directories included, whose names do not begin with "."), newest first:
// descending by (sort, id) compared bytewise, empty sort keys last. A
// library that cannot be listed has no games. Never throws; reads only.
std::vector<GameRecord> scan_games(const std::filesystem::path& library);

}  // namespace skarvel
