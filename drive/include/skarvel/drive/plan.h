#pragma once
// What one game's sync fetches into its game folder, and how the phone's
// clips.json is merged into the local one. Pure decisions over a Drive
// listing and the local folder: no network here.
//
// Rules: a local file is never replaced by a download; a clip already held
// under its older local name is not fetched again; the merge only adds what
// the phone knows and this machine does not (the local side always wins).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace skarvel::drive {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr const char* SIDECAR = "clips.json";
inline constexpr const char* MANIFEST = "game.json";
inline constexpr const char* SYNC_STATE = ".sync.json";

struct RemoteFile {
  std::string id;
  std::string name;                 // accepted by safe_name
  std::optional<std::int64_t> size; // Drive's size, when known
  bool operator==(const RemoteFile&) const = default;
};

using RenameMap = std::map<std::string, std::string>;

struct GamePlan {
  std::vector<RemoteFile> clips;    // videos to download, by name
  std::vector<RemoteFile> others;   // missing non-video files, listing order
  std::optional<RemoteFile> manifest;
  std::optional<RemoteFile> sidecar;
  RenameMap renamed;                // Drive clip name -> local name of the same clip
  int expected_clips = 0;

  bool downloads_new_files(const fs::path& local_dir) const;
  bool empty() const;
};

// A Drive name accepted as one safe path segment, or absent.
std::optional<std::string> safe_name(const Json& value);
std::optional<std::string> safe_name(const std::string& value);
bool is_video_name(const std::string& name);

// Names a sync writes into a game folder itself (the one-time backup, the
// atomic-write temporary, partial downloads: anything ending in ".part").
// A Drive file of such a name is never downloaded: it would pass for the
// sync's own file (a downloaded "clips.json.bak" would stop the backup of
// the local clips.json from ever being made).
bool is_reserved_name(const std::string& name);

// Reserved names are skipped entirely (not counted, not planned).
GamePlan plan_game(const std::string& game, const std::vector<RemoteFile>& files, const fs::path& local_dir);

// A number from a JSON value: numbers and numeric text; booleans and
// anything else give absent.
std::optional<double> _num(const Json& value);

// The merged document, or absent when nothing changes or either document
// has the wrong shape.
std::optional<Json> merge_clips_json(const Json& local, const Json& phone,
                                     const std::optional<RenameMap>& renamed = std::nullopt);
Json with_filenames(const Json& doc, const RenameMap& renamed);

// Text of a JSON document as the sync writes it: two-space indent, UTF-8
// with non-ASCII characters as they are.
std::string sync_json_text(const Json& doc);

// Writes <game_dir>/.sync.json atomically.
void write_sync_state(const fs::path& game_dir, const std::string& state, int expected_clips,
                      const std::optional<Json>& previous);

// Local time with its UTC offset to whole seconds: 2026-09-19T18:05:02+02:00.
std::string local_iso_now();

// Reads a JSON file leniently: absent when the file is missing,
// unreadable, not JSON or not an object.
std::optional<Json> read_json_object(const fs::path& path);

}  // namespace skarvel::drive
