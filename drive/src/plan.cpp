/*
 * Works out what a sync must fetch for one game and merges the phone's clips.json into the local
 * one. plan_game() compares the remote files with the local folder and sorts them into downloads;
 * clips already present under a shorter name go into a rename map instead. merge_clips_json() and
 * with_filenames() apply such a map so that entries point at the names on disk. The remaining
 * functions check names and read or write the small JSON files around a game.
 */
#include "skarvel/drive/plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "skarvel/atomic_file.h"
#include "skarvel/json_util.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"

namespace skarvel::drive {

namespace {

// Lower case only, as is_video_name() lowers the extension before the lookup.
const std::set<std::string> kVideoExts = {"m4v", "mov", "mp4"};

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A path that cannot be examined counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Highest clip order as a whole number: absent, zero, out-of-range or
// non-object entries count as 0; others are truncated toward zero.
long long order_of(const Json& entry) {
  if (!entry.is_object()) return 0;
  const auto it = entry.find("order");
  if (it == entry.end()) return 0;
  const auto value = _num(*it);
  // The bound lies a little below the largest long long (about 9.22e18), so the cast is defined
  // and the merge has room to count upward.
  if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.0e18) return 0;
  return static_cast<long long>(std::trunc(*value));
}

}  // namespace

// Returns the name unchanged or nothing; it is not repaired. The ban on a leading dot also rules
// out "..", the ".sync.json" state file and the hidden ".part" downloads.
std::optional<std::string> safe_name(const std::string& value) {
  if (value.empty() || is_blank(value)) return std::nullopt;
  if (!is_plain_file_name(value) || value.front() == '.') return std::nullopt;
  // Control characters: C0, DEL and the C1 range U+0080-U+009F (in UTF-8
  // the two bytes C2 80 to C2 9F).
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 32 || c == 127) return std::nullopt;
    // U+0085 (C2 85) is refused, while U+00A9 (C2 A9) has a second byte above the range and
    // passes.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  return value;
}

std::optional<std::string> safe_name(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return safe_name(value.get<std::string>());
}

bool is_video_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return kVideoExts.count(ext) > 0;
}

// A sidecar counts only while the game has none, because an existing one is merged and not
// downloaded as a new file.
bool GamePlan::downloads_new_files(const fs::path& local_dir) const {
  return !clips.empty() || !others.empty() || manifest.has_value() ||
         (sidecar.has_value() && !path_exists(local_dir / SIDECAR));
}

// expected_clips also counts clips that are already on disk, so a fully downloaded game is not
// empty.
bool GamePlan::empty() const {
  return expected_clips == 0 && !sidecar && !manifest && others.empty();
}

// These names belong to backups and temporary files kept beside the game's own, so a remote file
// must not take them.
bool is_reserved_name(const std::string& name) {
  return name == "clips.json.bak" || name == "clips.json.tmp" || name.ends_with(".part");
}

GamePlan plan_game(const std::string& game, const std::vector<RemoteFile>& files, const fs::path& local_dir) {
  GamePlan plan;
  const bool has_manifest = path_exists(local_dir / MANIFEST);
  const std::string prefix = game + "_";
  for (const RemoteFile& file : files) {
    if (is_reserved_name(file.name)) continue;
    if (file.name == SIDECAR) {
      // Planned even when a local one exists, since the two are merged. The manifest below is
      // fetched only when missing.
      plan.sidecar = file;
    } else if (file.name == MANIFEST) {
      if (!has_manifest) plan.manifest = file;
    } else if (is_video_name(file.name)) {
      // Counted before the checks for local copies, so the total covers every clip on Drive and
      // not just those to fetch.
      ++plan.expected_clips;
      if (path_exists(local_dir / path_from_utf8(file.name))) continue;
      // Looks for the clip without its game prefix. For game "Finals", the remote "Finals_001.mp4"
      // matches a local "001.mp4" of equal size and is recorded as renamed; with another or an
      // unknown size it is downloaded under its full name.
      if (file.name.rfind(prefix, 0) == 0 && file.size) {
        const auto rest = safe_name(file.name.substr(prefix.size()));
        if (rest) {
          const fs::path local = local_dir / *rest;
          std::error_code ec;
          if (fs::is_regular_file(local, ec)) {
            const auto size = fs::file_size(local, ec);
            if (!ec && static_cast<std::int64_t>(size) == *file.size) {
              plan.renamed[file.name] = *rest;
              continue;
            }
          }
        }
      }
      plan.clips.push_back(file);
    } else if (!path_exists(local_dir / path_from_utf8(file.name))) {
      plan.others.push_back(file);
    }
  }
  std::stable_sort(plan.clips.begin(), plan.clips.end(),
                   [](const RemoteFile& a, const RemoteFile& b) { return a.name < b.name; });
  return plan;
}

// Reads a number from a JSON number or a text: " 2.5 " gives 2.5, "2.5x" gives nothing. Infinity
// and NaN can come back, so a caller that needs a finite value must test for it as order_of()
// does.
std::optional<double> _num(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    const std::string body = text.substr(first, last - first + 1);
    // Plain decimal notation only (no hexadecimal forms).
    if (body.find_first_not_of("0123456789+-.eE") != std::string::npos) {
      std::string lower = body;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      for (const char* word : {"inf", "+inf", "-inf", "infinity", "+infinity", "-infinity", "nan", "+nan", "-nan"}) {
        if (lower == word) return std::strtod(lower.c_str(), nullptr);
      }
      return std::nullopt;
    }
    char* end = nullptr;
    const double parsed = std::strtod(body.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1e" or "1-2" leaves a rest and is
    // refused.
    if (end != body.c_str() + body.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// Nothing is returned when there is nothing to write, be it unusable input or no news from the
// phone. Local entries keep their content and place; the phone can only add clips and fill in a
// missing game name.
std::optional<Json> merge_clips_json(const Json& local, const Json& phone, const std::optional<RenameMap>& renamed_arg) {
  const RenameMap empty_map;
  const RenameMap& renamed = renamed_arg ? *renamed_arg : empty_map;
  if (!local.is_object() || !phone.is_object()) return std::nullopt;
  const auto local_clips = local.find("clips");
  const auto phone_clips = phone.find("clips");
  if (local_clips == local.end() || !local_clips->is_array()) return std::nullopt;
  if (phone_clips == phone.end() || !phone_clips->is_array()) return std::nullopt;

  std::set<std::string> known;
  for (const auto& entry : *local_clips) {
    if (entry.is_object()) {
      const auto it = entry.find("filename");
      if (it != entry.end() && it->is_string()) known.insert(it->get<std::string>());
    }
  }
  long long last_order = 0;
  bool first = true;
  for (const auto& entry : *local_clips) {
    const long long order = order_of(entry);
    // Starting from the first order instead of 0 keeps negative ones in sequence: after -5 and -3
    // the next clip gets -2. With no local clips, numbering starts at 1.
    last_order = first ? order : std::max(last_order, order);
    first = false;
  }

  Json added = Json::array();
  for (const auto& entry : *phone_clips) {
    const std::string filename = text_member(entry, "filename");
    if (filename.empty()) continue;
    // The name is mapped before the duplicate check; otherwise "Finals_001.mp4" would be added
    // beside the local "001.mp4" that it stands for.
    const auto mapped = renamed.find(filename);
    const std::string name = mapped != renamed.end() ? mapped->second : filename;
    // insert() tests and records in one step, so a clip listed twice by the phone is added once.
    if (!known.insert(name).second) continue;
    Json copy = entry;
    copy["filename"] = name;
    // The phone's own order is replaced: after local orders 1 and 4, new clips get 5 and 6.
    copy["order"] = ++last_order;
    added.push_back(std::move(copy));
  }

  // Both documents are const, where operator[] requires the key to exist, hence the contains()
  // test.
  const std::string local_name = text_member(local.contains("defaults") ? local["defaults"] : Json(), "game_name");
  const std::string phone_name = text_member(phone.contains("defaults") ? phone["defaults"] : Json(), "game_name");
  const bool take_name = local_name.empty() && !phone_name.empty();
  if (added.empty() && !take_name) return std::nullopt;

  Json merged = local;
  for (auto& entry : added) merged["clips"].push_back(std::move(entry));
  if (take_name) {
    // A "defaults" that is not an object cannot take a member, so it is replaced.
    if (!merged.contains("defaults") || !merged["defaults"].is_object()) merged["defaults"] = Json::object();
    merged["defaults"]["game_name"] = phone_name;
  }
  return merged;
}

Json with_filenames(const Json& doc, const RenameMap& renamed) {
  if (renamed.empty() || !doc.is_object()) return doc;
  const auto clips = doc.find("clips");
  if (clips == doc.end() || !clips->is_array()) return doc;
  Json out = doc;
  for (auto& entry : out["clips"]) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("filename");
    if (name == entry.end() || !name->is_string()) continue;
    const auto mapped = renamed.find(name->get<std::string>());
    // The iterator points into the copy, so `doc` stays as it was.
    if (mapped != renamed.end()) *name = mapped->second;
  }
  return out;
}

// Invalid UTF-8 is replaced by U+FFFD; the default handler would throw instead.
std::string sync_json_text(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The offset is the local time read as UTC, minus the real time: 14:00 on the local clock at 12:00
// UTC gives 120 minutes, written as "+02:00".
std::string local_iso_now() {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = local_time(now).value_or(std::tm{});
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // The offset from UTC in ISO 8601 extended form (+02:00), from the local
  // fields themselves: strftime's %z is a zone name on some systems.
  const int minutes = static_cast<int>((time_from_utc(tm) - now) / 60) % (24 * 60);
  char zone[32];
  // The sign is written apart from the hours, since an offset of -30 minutes has zero hours and
  // would otherwise lose its minus.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                std::abs(minutes) % 60);
  return std::string(text) + zone;
}

void write_sync_state(const fs::path& game_dir, const std::string& state, int expected_clips,
                      const std::optional<Json>& previous) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["state"] = state;
  doc["synced_at"] = local_iso_now();
  doc["device"] = Json{{"serial", "drive"}, {"label", "Google Drive"}};
  doc["expected_clips"] = expected_clips;
  doc["seen"] = Json::object();
  // Only the "phone" object survives from the previous state; the rest is rebuilt on each write.
  if (previous && previous->is_object()) {
    const auto phone = previous->find("phone");
    if (phone != previous->end() && phone->is_object()) doc["phone"] = *phone;
  }
  write_file_atomic(game_dir / SYNC_STATE, sync_json_text(doc), ".tmp");
}

// Missing, unreadable, too deeply nested and malformed files all give nothing, so a caller cannot
// tell them apart.
std::optional<Json> read_json_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buffer.str();
  // Tested on the raw text, so an overly deep document is refused before a Json value is built
  // from it.
  if (skarvel::nested_deeper_than(text, skarvel::MAX_JSON_NESTING)) return std::nullopt;
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace skarvel::drive
