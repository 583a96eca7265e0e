/*
 * Turns the folders of a library directory into GameRecord values for listing. scan_games walks
 * the directory and hands each visible subfolder to game_info, which combines the folder's JSON
 * files, its source clips and its .cache and .output folders. Missing or unreadable data falls
 * back to a default, so one damaged game does not hide the others. expand_user and default_library
 * settle which directory to scan. Nothing is remembered between calls: each scan reads the disk
 * again.
 */
#include "skarvel/library.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>
#include <tuple>

#include "skarvel/clips_json.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"
#include "skarvel/source_clip.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// A range that runs past the end gives false rather than an error, so callers may test fixed
// offsets in short text.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The ISO rule, "^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})": fills date and time
// when `text` starts with YYYY-MM-DDTHH:MM.
bool match_iso(std::string_view text, std::string& date, std::string& time) {
  // 16 is the length of YYYY-MM-DDTHH:MM. Whatever follows is ignored, so
  // "2024-05-01T18:30:00+02:00" gives "2024-05-01" and "18:30" with no time zone conversion. Only
  // the shape is checked, not whether month or hour is in range.
  if (text.size() < 16 || !digits_at(text, 0, 4) || text[4] != '-' || !digits_at(text, 5, 2) ||
      text[7] != '-' || !digits_at(text, 8, 2) || text[10] != 'T' || !digits_at(text, 11, 2) ||
      text[13] != ':' || !digits_at(text, 14, 2))
    return false;
  date = std::string(text.substr(0, 10));
  time = std::string(text.substr(11, 5));
  return true;
}

// The stamp rule, "_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(?:_\d+)?$": fills
// date and time when `name` ends in _YYYYMMDD_HHMM, optionally followed by
// _N (a second game of the same minute).
bool match_stamp(std::string_view name, std::string& date, std::string& time) {
  // Works on the last 14 characters: an underscore, 8 date digits, an underscore and 4 time
  // digits. date and time are written only after the whole shape has matched.
  const auto ends_with_stamp = [&](std::string_view s) {
    if (s.size() < 14) return false;
    const std::size_t p = s.size() - 14;
    if (s[p] != '_' || !digits_at(s, p + 1, 8) || s[p + 9] != '_' || !digits_at(s, p + 10, 4))
      return false;
    date = std::string(s.substr(p + 1, 4)) + "-" + std::string(s.substr(p + 5, 2)) + "-" +
           std::string(s.substr(p + 7, 2));
    time = std::string(s.substr(p + 10, 2)) + ":" + std::string(s.substr(p + 12, 2));
    return true;
  };
  // The plain ending must be tried first: stripping "_1830" from "cup_20240501_1830" as if it were
  // the _N part would leave no stamp to find.
  if (ends_with_stamp(name)) return true;
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  // Gives up when there are no trailing digits, nothing but digits, or no underscore before them.
  // For "cup_20240501_1830_2" the "_2" is cut off and the rest matches as 2024-05-01 18:30.
  if (start == name.size() || start == 0 || name[start - 1] != '_') return false;
  return ends_with_stamp(name.substr(0, start - 1));
}

std::string home_of(const std::string& user) {
  return utf8_from_path(user.empty() ? home_dir() : home_dir_of(user));
}

// Text of a value that falls back when it is empty, null, false or zero.
std::string text_or_empty(const OrderedJson& value) {
  return json_truthy(value) ? json_display_text(value) : std::string();
}

// Gives a value only when the JSON number is whole and fits in 64 signed bits. Unsigned is tested
// first because the JSON library also reports unsigned values as integers, and one above INT64_MAX
// would turn negative.
std::optional<std::int64_t> whole_number(const OrderedJson& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 12.0 becomes 12, while 12.5 is refused. Below 9e15 a double still holds whole numbers
    // exactly, and the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The error_code overload makes a missing or unreadable path count as "not a directory" instead of
// throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A reel is either output.mp4 directly in the folder or a name ending in "_master.mp4" exactly one
// level down. A listing error ends the search at that level as if there were no more entries.
bool has_reel(const fs::path& output) {
  if (!is_dir(output)) return false;
  std::error_code ec;
  if (fs::is_regular_file(output / "output.mp4", ec)) return true;
  static const std::string suffix = "_master.mp4";
  for (auto it = fs::directory_iterator(output, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!is_dir(it->path())) continue;
    // Kept apart from ec, so that one unreadable subfolder does not end the outer loop.
    std::error_code inner;
    for (auto sub = fs::directory_iterator(it->path(), inner);
         !inner && sub != fs::directory_iterator(); sub.increment(inner)) {
      const std::string name = sub->path().filename().string();
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

// Expands a leading "~" or "~user" up to the first '/'. With a home of /home/u, "~/games" becomes
// /home/u/games. When no home is found, the path comes back with its tilde.
fs::path expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path_from_utf8(path);
  const auto slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string home = home_of(user);
  if (home.empty()) return path_from_utf8(path);
  if (slash == std::string::npos) return path_from_utf8(home);
  std::string rest = path.substr(slash);
  // "~/" joined onto a home of "/" must not give "//".
  if (!home.empty() && home.back() == '/') rest.erase(0, 1);
  return path_from_utf8(home + rest);
}

// The explicit argument wins over the environment variable, which wins over the built-in default.
// An empty string counts as not given in the first two, and a tilde is expanded in whichever is
// used.
fs::path default_library(const std::optional<std::string>& explicit_dir) {
  if (explicit_dir && !explicit_dir->empty()) return expand_user(*explicit_dir);
  if (const char* env = std::getenv("SKARVEL_GAMES_DIR"); env && *env) return expand_user(env);
  return expand_user(DEFAULT_LIBRARY);
}

// An unset expected_clips is written as null, so the key is present either way.
OrderedJson GameRecord::to_json() const {
  return OrderedJson{{"id", id},
                     {"title", title},
                     {"team", team},
                     {"opponent", opponent},
                     {"venue", venue},
                     {"when", when},
                     {"sort", sort},
                     {"clips", clips},
                     {"expected_clips", expected_clips ? OrderedJson(*expected_clips) : OrderedJson()},
                     {"bytes", bytes},
                     {"state", state},
                     {"opened", opened},
                     {"reel", reel},
                     {"interrupted", interrupted},
                     {"synced_at", synced_at},
                     {"device", device}};
}

// Takes the manifest's start_iso first, then a stamp in the folder name, then the folder's
// modification time. The display text has a space between date and time and the sort text has
// none. Both are zero-padded from year to minute, so comparing them as text orders them by time.
GameWhen _when(const fs::path& folder, const OrderedJson& game) {
  const OrderedJson& start = member_or_null(game, "start_iso");
  const std::string iso = start.is_null() ? std::string() : json_display_text(start);
  std::string date;
  std::string time;
  if (match_iso(iso, date, time) || match_stamp(folder.filename().string(), date, time)) {
    return {date + " " + time, date + time};
  }
  const auto stamp = file_stamp(folder);
  if (!stamp) return {};
  const auto found = local_time(static_cast<std::time_t>(stamp->modified_ns / 1'000'000'000));
  if (!found) return {};
  const std::tm local = *found;
  char when[32];
  char sort[32];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so it must
  // not be used then. The formats have to match the layout returned above, or games dated by
  // different sources would not sort together.
  if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local) == 0 ||
      std::strftime(sort, sizeof sort, "%Y-%m-%d%H:%M", &local) == 0)
    return {};
  return {when, sort};
}

// The record lives outside the try block, so fields filled before an exception survive it. The
// order of the steps therefore decides what a damaged game still shows.
GameRecord game_info(const fs::path& given) {
  // "lib/game/" names the same game as "lib/game".
  const fs::path folder = given.has_filename() ? given : given.parent_path();
  GameRecord r;
  try {
    const OrderedJson manifest = read_json_object_lenient(folder / GAME_MANIFEST_NAME);
    const OrderedJson sidecar = read_json_object_lenient(folder / SIDECAR_NAME);
    const OrderedJson sync = read_json_object_lenient(folder / SYNC_STATE_NAME);
    const OrderedJson& game = object_member(manifest, "game");

    r.id = folder.filename().string();
    r.title = text_or_empty(member_or_null(game, "title"));
    // The title comes from the manifest, then from the sidecar's defaults, and finally from the
    // folder name.
    if (r.title.empty()) r.title = text_or_empty(member_or_null(object_member(sidecar, "defaults"), "game_name"));
    if (r.title.empty()) r.title = r.id;
    r.team = text_or_empty(member_or_null(game, "team"));
    r.opponent = text_or_empty(member_or_null(game, "opponent"));
    r.venue = text_or_empty(member_or_null(game, "venue"));

    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!_is_source_clip(it->path())) continue;
      ++r.clips;
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      // A clip whose size cannot be read still counts in clips but adds nothing to bytes.
      if (!size_ec) r.bytes += static_cast<std::int64_t>(size);
    }

    const OrderedJson& sync_state = member_or_null(sync, "state");
    // The type is checked first because get_ref throws on a non-string. "partial" outranks the
    // clip count: an interrupted sync with no clips yet is "incomplete", not "empty".
    if (sync_state.is_string() && sync_state.get_ref<const std::string&>() == "partial") {
      r.state = "incomplete";
    } else {
      r.state = r.clips == 0 ? "empty" : "ready";
    }

    const GameWhen when = _when(folder, game);
    r.when = when.when;
    r.sort = when.sort;

    r.expected_clips = whole_number(member_or_null(sync, "expected_clips"));
    r.opened = is_dir(folder / ".cache");
    r.reel = has_reel(folder / ".output");
    r.interrupted = json_truthy(member_or_null(sync, "interrupted"));
    r.synced_at = text_or_empty(member_or_null(sync, "synced_at"));
    r.device = text_or_empty(member_or_null(object_member(sync, "device"), "label"));
  } catch (const std::exception&) {
    // Nothing here reports an error: whatever was gathered stands, the rest
    // keeps its fallback.
    if (r.id.empty()) r.id = folder.filename().string();
    if (r.title.empty()) r.title = r.id;
    if (r.state.empty()) r.state = r.clips == 0 ? "empty" : "ready";
  }
  return r;
}

// An unreadable or missing library gives an empty list. Plain files and names starting with a dot
// are skipped.
std::vector<GameRecord> scan_games(const fs::path& library) {
  std::vector<GameRecord> games;
  std::error_code ec;
  for (auto it = fs::directory_iterator(library, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!is_dir(it->path())) continue;
    games.push_back(game_info(it->path()));
  }
  // Descending order: the latest game comes first and games without a date come last. Folder names
  // are unique within the library, so using the id to break ties gives the same order on each
  // scan.
  std::sort(games.begin(), games.end(), [](const GameRecord& a, const GameRecord& b) {
    return std::tie(a.sort, a.id) > std::tie(b.sort, b.id);
  });
  return games;
}

}  // namespace skarvel
