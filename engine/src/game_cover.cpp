/*
 * Chooses the frame that stands for a game folder and gets its picture through a cache.
 * cover_frame reads the sidecar and cover_in prefers the first enabled clip, by order, that has a
 * POI and exists on disk, shown at its earliest POI. Without one it falls back to the first video
 * by name, at one second. cached_cover then asks cached_frame for that frame under a path made by
 * cover_cache_path.
 */
#include "skarvel/game_cover.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "skarvel/clip_files.h"
#include "skarvel/clips_json.h"
#include "skarvel/library.h"
#include "skarvel/numfmt.h"
#include "skarvel/platform/places.h"
#include "skarvel/source_clip.h"
#include "skarvel/platform/names.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// "order" as a sort key: a number as it stands; absent, null or any other
// type (a hand-edited or older file) counts as 0.
double order_of(const OrderedJson& entry) {
  const OrderedJson& order = member_or_null(entry, "order");
  return order.is_number() ? order.get<double>() : 0.0;
}

// Entries that are not numbers are passed over: [7.5, "x", 3] gives 3. No number at all gives
// nullopt, and cover_in then skips the clip.
std::optional<double> earliest_poi(const OrderedJson& entry) {
  const OrderedJson& pois = member_or_null(entry, "pois");
  std::optional<double> earliest;
  if (!pois.is_array()) return earliest;
  for (const OrderedJson& poi : pois) {
    if (!poi.is_number()) continue;
    const double t = poi.get<double>();
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

bool enabled(const OrderedJson& entry) {
  const OrderedJson& value = member_or_null(entry, "enabled");
  // Absent or null counts as enabled, but any other non-boolean, such as 1 or "true", counts as
  // disabled.
  return value.is_null() || (value.is_boolean() && value.get<bool>());
}

}  // namespace

std::optional<CoverFrame> cover_in(const fs::path& game, const OrderedJson& clips_json) {
  const OrderedJson& clips = member_or_null(clips_json, "clips");
  if (clips.is_array()) {
    std::vector<const OrderedJson*> entries;
    for (const OrderedJson& entry : clips) {
      if (entry.is_object()) entries.push_back(&entry);
    }
    // Orders 2, absent and 1 sort as absent, 1, 2. The sort is stable, so clips with equal orders
    // stay as listed in the file.
    std::stable_sort(entries.begin(), entries.end(), [](const OrderedJson* a, const OrderedJson* b) {
      return order_of(*a) < order_of(*b);
    });
    for (const OrderedJson* entry : entries) {
      const std::optional<double> poi = earliest_poi(*entry);
      if (!poi || !enabled(*entry)) continue;
      const OrderedJson& name = member_or_null(*entry, "filename");
      if (!name.is_string()) continue;
      std::string filename = name.get<std::string>();
      std::error_code ec;
      // The name is checked before it is joined to the folder. With `ec` a failed lookup reads as
      // "not a file" instead of throwing.
      if (!is_plain_file_name(filename) || !fs::is_regular_file(game / path_from_utf8(filename), ec)) continue;
      return CoverFrame{std::move(filename), *poi};
    }
  }

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(game, ec);
  if (ec) return std::nullopt;
  // If increment fails, the iterator becomes the end iterator, so the names gathered so far are
  // still used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.') && has_video_ext(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the choice repeatable. It compares bytes, so
  // "Z.mp4" comes before "a.mp4".
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    // A sub-folder named like a clip has no picture to show.
    if (_is_source_clip(game / path_from_utf8(name))) return CoverFrame{std::move(name), 1.0};
  }
  return std::nullopt;
}

std::optional<CoverFrame> cover_frame(const fs::path& game) {
  return cover_in(game, read_json_object_lenient(game / SIDECAR_NAME));
}

fs::path cover_cache_dir() {
  return cache_base_dir() / "skarvel" / "game-cards";
}

fs::path cover_cache_path(const fs::path& cache_dir, const std::string& game_id, const std::string& clip,
                          std::int64_t clip_bytes, double t) {
  // Size and time are part of the name, so a clip replaced by one of another size, or an earliest
  // POI moved far enough to change the formatted time, leads to a new picture.
  const std::string name = fs::path(clip).stem().string() + "_" + format_int(clip_bytes) + "_" +
                           format_seconds2(t) + ".jpg";
  return cache_dir / game_id / name;
}

std::optional<fs::path> cached_cover(const fs::path& cache_dir, const fs::path& game,
                                     const std::string& game_id, int width) {
  const std::optional<CoverFrame> frame = cover_frame(game);
  if (!frame) return std::nullopt;
  const fs::path clip = game / path_from_utf8(frame->clip);
  std::error_code ec;
  const auto bytes = fs::file_size(clip, ec);
  // The clip may have vanished since cover_frame chose it.
  if (ec) return std::nullopt;
  return cached_frame(cover_cache_path(cache_dir, game_id, frame->clip, static_cast<std::int64_t>(bytes),
                                       frame->t),
                      clip, frame->t, width);
}

}  // namespace skarvel
