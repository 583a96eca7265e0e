/*
 * Keeps clip records and shared scene defaults in memory and in step with a clips.json that other
 * writers may change too. Each change is a function on a Project: it runs at once on project_ and
 * waits in unsaved_ until a save succeeds, so a reload can replay it over newer file text. A save
 * takes the file lock, merges what is on disk, writes the whole file, then drops the waiting
 * changes. Edits also enter a history of deltas, which undo and redo apply as further changes.
 * Public methods take mutex_; the *_locked ones expect it held.
 */
#include "skarvel/sidecar.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/clips_json.h"
#include "skarvel/errors.h"
#include "skarvel/sidecar_lock.h"
#include "skarvel/source_clip.h"

namespace skarvel {

namespace {

// An unset value becomes an explicit null, so its key still appears in the output.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Python-style round(value, 3): the nearest 3-decimal text, read back.
double round3(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return std::strtod(buf, nullptr);
}

// ---- typed patch values --------------------------------------------------
// Patches come from the HTTP API (validated JSON) and the desktop (typed
// values). A value of the wrong type is refused before anything changes.

[[noreturn]] void bad_value(const std::string& key, const char* expected) {
  throw InputError("Invalid value for " + key + ": expected " + expected);
}

// Integers pass too, so 3 becomes 3.0; booleans do not count as numbers in nlohmann::json.
double patch_float(const std::string& key, const nlohmann::json& v) {
  if (!v.is_number()) bad_value(key, "a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) bad_value(key, "a finite number");
  return d;
}

bool patch_bool(const std::string& key, const nlohmann::json& v) {
  if (!v.is_boolean()) bad_value(key, "true or false");
  return v.get<bool>();
}

std::string patch_text(const std::string& key, const nlohmann::json& v) {
  if (!v.is_string()) bad_value(key, "text");
  const auto& text = v.get_ref<const std::string&>();
  // A json string built in code can hold any bytes, and nlohmann's dump throws on bad UTF-8 by
  // default, so it is refused here, at the start.
  if (!is_valid_utf8(text)) bad_value(key, "UTF-8 text");
  return text;
}

int patch_int(const std::string& key, const nlohmann::json& v) {
  double d = 0.0;
  if (v.is_number_integer()) {
    // Unsigned values are compared as unsigned: read as int64_t, 18446744073709551615 would be -1
    // and pass the range test.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)
                               : (v.get<std::int64_t>() < INT_MIN || v.get<std::int64_t>() > INT_MAX))
      bad_value(key, "an integer in range");
    return static_cast<int>(v.get<std::int64_t>());
  }
  // Whole-valued floats are accepted: 30.0 gives 30, while 29.97 is refused. The range test has to
  // come before the cast, which is undefined for a double that int cannot hold.
  d = patch_float(key, v);
  if (d != std::floor(d) || d < INT_MIN || d > INT_MAX) bad_value(key, "an integer");
  return static_cast<int>(d);
}

// The list is built aside, so one bad element throws without leaving half a list in the record. An
// empty array is valid and gives an empty list.
std::vector<double> patch_float_list(const std::string& key, const nlohmann::json& v) {
  if (!v.is_array()) bad_value(key, "a list of numbers");
  std::vector<double> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    if (!element.is_number() || !std::isfinite(element.get<double>()))
      bad_value(key, "a list of numbers");
    out.push_back(element.get<double>());
  }
  return out;
}

// Null removes the override, and merged() then falls back to the default; it never reaches
// `convert`, which would refuse it.
template <class T, class Convert>
void patch_override(std::optional<T>& field, const std::string& key, const nlohmann::json& v,
                    Convert convert) {
  if (v.is_null()) field.reset();
  else field = convert(key, v);
}

// Without this check an array would pass unnoticed: items() walks it with "0", "1" as keys, and
// unknown keys are ignored.
void require_object(const nlohmann::json& patch) {
  if (!patch.is_object()) throw InputError("A patch must be a JSON object");
}

// Applies a clip patch to `clip`; throws before the first change when any
// value is unusable, because the caller applies it to a copy.
void apply_clip_patch(ClipState& clip, const nlohmann::json& patch) {
  // Unknown keys are ignored. "filename" is one of them, so a patch cannot rename a record behind
  // the back of ClipMap's index.
  require_object(patch);
  for (const auto& [key, v] : patch.items()) {
    // These four fields are plain values, not optionals, so null has nothing to clear.
    const bool non_nullable = key == "pois" || key == "clicks" || key == "order" || key == "enabled";
    if (non_nullable && v.is_null()) bad_value(key, "a value, not null");
    if (key == "pois") clip.pois = patch_float_list(key, v);
    else if (key == "clicks") clip.clicks = patch_float_list(key, v);
    else if (key == "order") clip.order = patch_int(key, v);
    else if (key == "enabled") clip.enabled = patch_bool(key, v);
    else if (key == "label_override") patch_override(clip.label_override, key, v, patch_text);
    else if (key == "x2") patch_override(clip.x2, key, v, patch_float);
    else if (key == "y2") patch_override(clip.y2, key, v, patch_float);
    else if (key == "x3") patch_override(clip.x3, key, v, patch_float);
    else if (key == "y3") patch_override(clip.y3, key, v, patch_float);
    else if (key == "slow_mo") patch_override(clip.slow_mo, key, v, patch_bool);
    else if (key == "show_label") patch_override(clip.show_label, key, v, patch_bool);
    else if (key == "audio_gain_db") patch_override(clip.audio_gain_db, key, v, patch_float);
  }
}

// Sets one shared scene parameter (a key of both Defaults and ClipState).
// Returns false for any other key.
bool set_shared_default(Defaults& d, const std::string& key, const nlohmann::json& v) {
  // Callers drop null values first, since patch_float and patch_bool refuse them.
  if (key == "x2") d.x2 = patch_float(key, v);
  else if (key == "y2") d.y2 = patch_float(key, v);
  else if (key == "x3") d.x3 = patch_float(key, v);
  else if (key == "y3") d.y3 = patch_float(key, v);
  else if (key == "slow_mo") d.slow_mo = patch_bool(key, v);
  else if (key == "show_label") d.show_label = patch_bool(key, v);
  else if (key == "audio_gain_db") d.audio_gain_db = patch_float(key, v);
  else return false;
  return true;
}

void apply_defaults_patch(Defaults& d, const nlohmann::json& patch) {
  require_object(patch);
  for (const auto& [key, v] : patch.items()) {
    // The null test must come first: a default has nothing to fall back on, so null means "leave
    // as is" here rather than an error.
    if (v.is_null() || set_shared_default(d, key, v)) continue;
    if (key == "label_template") d.label_template = patch_text(key, v);
    else if (key == "output_fps") d.output_fps = patch_int(key, v);
    else if (key == "game_name") d.game_name = patch_text(key, v);
  }
}

// Must cover the same keys as set_shared_default. A key missing here would let a clip's old
// override hide the value that apply_to_all has just set.
void clear_override(ClipState& c, const std::string& key) {
  if (key == "x2") c.x2.reset();
  else if (key == "y2") c.y2.reset();
  else if (key == "x3") c.x3.reset();
  else if (key == "y3") c.y3.reset();
  else if (key == "slow_mo") c.slow_mo.reset();
  else if (key == "show_label") c.show_label.reset();
  else if (key == "audio_gain_db") c.audio_gain_db.reset();
}

std::string read_whole_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exact, as the text is later compared with disk_text_ and may be
  // written back verbatim.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path.string());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw Error("Cannot read " + path.string());
  return text;
}

}  // namespace

// ---- records -------------------------------------------------------------

OrderedJson Defaults::to_json() const {
  // nlohmann builds an object, not an array, from a list of pairs that each start with a string.
  return OrderedJson{{"x2", x2},
                     {"y2", y2},
                     {"x3", x3},
                     {"y3", y3},
                     {"slow_mo", slow_mo},
                     {"show_label", show_label},
                     {"audio_gain_db", audio_gain_db},
                     {"label_template", label_template},
                     {"output_fps", output_fps},
                     {"game_name", game_name}};
}

OrderedJson MergedClip::to_json() const {
  return OrderedJson{{"pois", pois},
                     {"x2", x2},
                     {"y2", y2},
                     {"x3", x3},
                     {"y3", y3},
                     {"slow_mo", slow_mo},
                     {"show_label", show_label},
                     {"audio_gain_db", audio_gain_db},
                     {"label_override", optional_json(label_override)}};
}

// An override wins whenever it is set, even as 0 or false, because value_or tests presence: an x2
// of 0.0 over a default of 5.0 gives 0.0.
MergedClip ClipState::merged(const Defaults& d) const {
  MergedClip m;
  m.pois = pois;
  m.x2 = x2.value_or(d.x2);
  m.y2 = y2.value_or(d.y2);
  m.x3 = x3.value_or(d.x3);
  m.y3 = y3.value_or(d.y3);
  m.slow_mo = slow_mo.value_or(d.slow_mo);
  m.show_label = show_label.value_or(d.show_label);
  m.audio_gain_db = audio_gain_db.value_or(d.audio_gain_db);
  // Stays optional, as Defaults has no field of this name to fill it from.
  m.label_override = label_override;
  return m;
}

// Writes the raw record: null marks "no override", which stays distinct from an override that
// happens to equal the default.
OrderedJson ClipState::to_json() const {
  return OrderedJson{{"filename", filename},
                     {"pois", pois},
                     {"clicks", clicks},
                     {"order", order},
                     {"enabled", enabled},
                     {"label_override", optional_json(label_override)},
                     {"x2", optional_json(x2)},
                     {"y2", optional_json(y2)},
                     {"x3", optional_json(x3)},
                     {"y3", optional_json(y3)},
                     {"slow_mo", optional_json(slow_mo)},
                     {"show_label", optional_json(show_label)},
                     {"audio_gain_db", optional_json(audio_gain_db)}};
}

// The pointer reaches into items_, so do not keep it past the lock or across a later put.
ClipState* ClipMap::find(const std::string& filename) {
  const auto it = index_.find(filename);
  return it == index_.end() ? nullptr : &items_[it->second];
}

const ClipState* ClipMap::find(const std::string& filename) const {
  const auto it = index_.find(filename);
  return it == index_.end() ? nullptr : &items_[it->second];
}

// A known filename is replaced in its slot, so its position and index_ entry stay right. A new one
// goes to the end.
ClipState& ClipMap::put(ClipState clip) {
  if (ClipState* existing = find(clip.filename)) {
    *existing = std::move(clip);
    return *existing;
  }
  // The size before the push is the new item's position: with two items stored, it gets 2. The
  // name must be read before the clip is moved from.
  index_.emplace(clip.filename, items_.size());
  items_.push_back(std::move(clip));
  return items_.back();
}

std::vector<ClipState> Project::clips_by_order() const {
  std::vector<ClipState> out(clips.begin(), clips.end());
  // Order numbers can repeat, since a patch may set any value; a stable sort keeps such clips in
  // stored sequence.
  std::stable_sort(out.begin(), out.end(),
                   [](const ClipState& a, const ClipState& b) { return a.order < b.order; });
  return out;
}

// Clips are listed in stored sequence, not sorted by their order number.
OrderedJson Project::to_json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& clip : clips) list.push_back(clip.to_json());
  return OrderedJson{{"version", version}, {"defaults", defaults.to_json()}, {"clips", std::move(list)}};
}

std::vector<double> seed_pois(std::optional<double> duration_s, const Defaults& defaults) {
  // A duration that is not a positive finite number (unknown, broken probe)
  // seeds nothing rather than a POI that no file could hold.
  if (!duration_s || !std::isfinite(*duration_s) || *duration_s <= 0.0) return {};
  const double duration = *duration_s;
  const double x2 = defaults.x2;
  const double y2 = defaults.y2;
  const double expected = x2 + y2;
  std::vector<double> pois;
  if (std::fabs(duration - expected) <= 1.0) {
    pois = {x2};
  } else if (duration > expected + 1.0) {
    pois = {x2, duration - y2};
  } else {
    pois = {expected != 0.0 ? duration * x2 / expected : 0.0};
  }
  for (double& p : pois) p = round3(p);
  return pois;
}

// ---- the store -------------------------------------------------------------

namespace {

// The file's text, or nullopt when there is no such file.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns a failed lookup into "no such file" instead of an exception. A
  // file that is there but cannot be opened still throws in read_whole_file.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return read_whole_file(path);
}

// Adds the record of a clip seen for the first time; a known clip is left
// as it is. Returns the record.
ClipState& ensure_in(Project& project, const std::string& filename,
                     std::optional<double> duration_s) {
  // Matters on replay too: if another writer has added the same clip meanwhile, its record stands
  // and ours is not added.
  if (ClipState* existing = project.clips.find(filename)) return *existing;
  // Starting at 0 keeps new numbers positive: if the only clip has order -5, the next gets 1.
  int highest = 0;
  for (const auto& c : project.clips) highest = std::max(highest, c.order);
  ClipState clip;
  clip.filename = filename;
  // Orders 1, 2 and 7 give 8. At INT_MAX the number is repeated instead of overflowing, and
  // clips_by_order copes with the tie.
  clip.order = project.clips.empty() ? 1 : (highest == INT_MAX ? INT_MAX : highest + 1);
  clip.pois = seed_pois(duration_s, project.defaults);
  return project.clips.put(std::move(clip));
}

// True when `text` is a clips.json that reads as exactly `project`.
bool reads_as(const std::string& text, const Project& project, const std::filesystem::path& path) {
  // Text that no longer parses counts as a mismatch, so the caller writes fresh text; errors other
  // than InputError pass through.
  try {
    return read_clips_json(text, path.string()) == project;
  } catch (const InputError&) {
    return false;
  }
}

// Sets the members a delta names; records another writer removed are
// skipped. The delta's values were the project's own, so they are valid.
void apply_delta(Project& project, const ProjectDelta& delta) {
  apply_defaults_patch(project.defaults, delta.at("defaults"));
  for (const auto& [filename, patch] : delta.at("clips").items()) {
    if (ClipState* clip = project.clips.find(filename)) apply_clip_patch(*clip, patch);
  }
}

void reorder_in(Project& project, const std::vector<std::string>& filenames) {
  // Every listed name uses up a position, even an unknown one: {"a", "gone", "b"} gives a = 1 and
  // b = 3. A name listed twice ends with its later position, and clips not listed keep their old
  // number.
  int position = 0;
  for (const auto& name : filenames) {
    if (position < INT_MAX) ++position;
    if (ClipState* clip = project.clips.find(name)) clip->order = position;
  }
}

}  // namespace

// With no file the store starts from an empty disk_text_ and a default Project. A file that cannot
// be read or parsed makes the constructor throw, so no store exists that could overwrite it.
SidecarStore::SidecarStore(std::filesystem::path path) : path_(std::move(path)) {
  disk_text_ = read_if_present(path_);
  if (disk_text_) project_ = read_clips_json(*disk_text_, path_.string());
}

Project SidecarStore::snapshot() const {
  std::lock_guard guard(mutex_);
  return project_;
}

std::optional<ClipState> SidecarStore::clip(const std::string& filename) const {
  std::lock_guard guard(mutex_);
  const ClipState* found = project_.clips.find(filename);
  if (!found) return std::nullopt;
  // A copy, since the pointer is only good while the lock is held.
  return *found;
}

// Both are copied under one lock. Separate calls to clip() and defaults() could have an edit fall
// between them and give a pair that never existed together.
std::optional<std::pair<ClipState, Defaults>> SidecarStore::clip_and_defaults(
    const std::string& filename) const {
  std::lock_guard guard(mutex_);
  const ClipState* found = project_.clips.find(filename);
  if (!found) return std::nullopt;
  return std::make_pair(*found, project_.defaults);
}

Defaults SidecarStore::defaults() const {
  std::lock_guard guard(mutex_);
  return project_.defaults;
}

std::vector<ClipState> SidecarStore::clips_by_order() const {
  std::lock_guard guard(mutex_);
  return project_.clips_by_order();
}

// Detects a change by comparing the whole text with what this store last read or wrote. The new
// state is built aside, so if parsing or a replay throws, project_ and disk_text_ stay as they
// were.
bool SidecarStore::reload_locked() {
  std::optional<std::string> text = read_if_present(path_);
  // A file that vanished holds nothing to merge: this store's state stands
  // and the next save writes it again.
  if (!text || text == disk_text_) return false;
  Project fresh = read_clips_json(*text, path_.string());
  // Replayed in the order recorded, over the other writer's state: if they changed y2 and we have
  // an unsaved x2, both survive; for the same field, ours wins. unsaved_ is not cleared here,
  // because these changes are still not on disk.
  for (const Change& change : unsaved_) change(fresh);
  project_ = std::move(fresh);
  disk_text_ = std::move(text);
  return true;
}

// Returns the file text last known before this write, or nullopt if there was none. edit_locked
// keeps it so that undo can restore it.
std::optional<std::string> SidecarStore::save_locked(const std::optional<std::string>& verbatim) {
  // Held until return. Reloading before taking it would let another process write in between, and
  // this save would then overwrite that work.
  const SidecarLock file_lock(path_);
  reload_locked();
  std::optional<std::string> replaced = disk_text_;
  std::string text;
  // The old text is reused only if it still describes project_ exactly, so undo can bring back the
  // file byte for byte. After another writer's change it no longer matches, and fresh text is
  // written.
  if (verbatim && reads_as(*verbatim, project_, path_)) text = *verbatim;
  else text = write_clips_json(project_);
  // If this throws, disk_text_ and unsaved_ are untouched, so the changes wait for the next save.
  write_file_atomic(path_, text, ".tmp");
  disk_text_ = std::move(text);
  unsaved_.clear();
  return replaced;
}

// A change may run again on a different Project during a reload, after its caller has returned. It
// must therefore own its captured values, look up clips by name and accept that one is gone. One
// that throws on its first run is not queued.
void SidecarStore::record_locked(Change change) {
  change(project_);
  unsaved_.push_back(std::move(change));
}

// The edit is derived by comparing copies of the project from before and after the change. Callers
// that take a patch test it on a copy first, as a throw inside the change could leave project_
// half changed.
void SidecarStore::edit_locked(EditKind kind, Change change) {
  const Project before = project_;
  record_locked(std::move(change));
  std::optional<Edit> edit = make_edit(kind, before, project_);
  if (!edit) {
    // No edit to remember, yet saving still writes out earlier changes, such as a clip recorded by
    // ensure_clip.
    save_locked();
    return;
  }
  history_.push(std::move(*edit));
  // The history holds the edit before the save can fail: the change stays
  // in memory either way and is written by the next save.
  std::optional<std::string> replaced = save_locked();
  // Only the save knows which text it replaced, so this is filled in afterwards. The edit was
  // moved into the history, hence the new lookup.
  if (Edit* newest = history_.undoable()) newest->text_before = std::move(replaced);
}

bool SidecarStore::reload_if_changed() {
  std::lock_guard guard(mutex_);
  return reload_locked();
}

void SidecarStore::save() {
  // Building and writing under the lock serialises saves: each writes the
  // whole state as of its turn, so the last save leaves the latest state.
  std::lock_guard guard(mutex_);
  save_locked();
}

// The new record is only held in memory and queued: it reaches the disk with the next save and is
// not an undo step. For a known clip the duration is ignored.
ClipState SidecarStore::ensure_clip(const std::string& filename, std::optional<double> duration_s) {
  if (!is_plain_file_name(filename)) throw InputError("Not a clip file name: " + filename);
  if (!is_valid_utf8(filename)) {
    throw InputError("Not a clip file name (not UTF-8 text): " + displayable_name(filename));
  }
  std::lock_guard guard(mutex_);
  if (const ClipState* existing = project_.clips.find(filename)) return *existing;
  record_locked([filename, duration_s](Project& p) { ensure_in(p, filename, duration_s); });
  // Cannot be null, because ensure_in has just found or added this name.
  return *project_.clips.find(filename);
}

ClipState SidecarStore::update_clip(const std::string& filename, const nlohmann::json& patch) {
  std::lock_guard guard(mutex_);
  ClipState* clip = project_.clips.find(filename);
  if (!clip) throw NotFoundError("Clip not found: " + filename);
  // The trial copy takes any error, so a bad value leaves project_, unsaved_ and the history
  // alone.
  ClipState checked = *clip;
  apply_clip_patch(checked, patch);  // throws before anything changes
  // Finds the record by name again instead of using `clip`: the save inside edit_locked may
  // replace project_, which leaves that pointer dangling.
  edit_locked(EditKind::Clip, [filename, patch](Project& p) {
    if (ClipState* c = p.clips.find(filename)) apply_clip_patch(*c, patch);
  });
  // Should another writer have dropped the record meanwhile, the answer is
  // the changed record as this store had it.
  const ClipState* saved = project_.clips.find(filename);
  return saved ? *saved : checked;
}

Defaults SidecarStore::update_defaults(const nlohmann::json& patch) {
  std::lock_guard guard(mutex_);
  Defaults checked = project_.defaults;
  apply_defaults_patch(checked, patch);  // throws before anything changes
  edit_locked(EditKind::Defaults, [patch](Project& p) { apply_defaults_patch(p.defaults, patch); });
  // Read after the save, so the answer includes defaults merged in from another writer.
  return project_.defaults;
}

void SidecarStore::reorder(const std::vector<std::string>& filenames) {
  std::lock_guard guard(mutex_);
  edit_locked(EditKind::Reorder, [filenames](Project& p) { reorder_in(p, filenames); });
}

void SidecarStore::apply_to_all(const nlohmann::json& values) {
  require_object(values);
  std::lock_guard guard(mutex_);
  Defaults checked = project_.defaults;  // throws before anything changes
  // Only non-null shared keys are collected: {"x2": 3, "y2": null, "game_name": "g"} leaves just
  // x2, and the clips' y2 overrides stay.
  std::vector<std::string> keys;
  for (const auto& [key, v] : values.items()) {
    if (!v.is_null() && set_shared_default(checked, key, v)) keys.push_back(key);
  }
  // Setting the defaults and clearing the overrides is one change, so a single undo brings back
  // both. On replay it also covers clips that another writer has added.
  edit_locked(EditKind::ApplyToAll, [values, keys](Project& p) {
    for (const auto& key : keys) set_shared_default(p.defaults, key, values.at(key));
    for (auto& clip : p.clips)
      for (const auto& key : keys) clear_override(clip, key);
  });
}

std::optional<std::string> SidecarStore::undo() {
  std::lock_guard guard(mutex_);
  const Edit* edit = history_.undoable();
  if (!edit) return std::nullopt;
  // Copied out first, as `edit` points into the history, which mark_undone changes.
  std::string name = edit->name;
  const std::optional<std::string> text_before = edit->text_before;
  // Undo is a new change, not a return to an old Project: only the values the delta names go back,
  // so later edits by others to other fields survive.
  record_locked([delta = edit->before](Project& p) { apply_delta(p, delta); });
  // Marked before the save, so that if the save throws, history and memory still agree and the
  // undo is written by the next save.
  history_.mark_undone();
  save_locked(text_before);
  return name;
}

// Mirrors undo with the edit's `after` delta, but passes no old text, so the file is always
// written afresh.
std::optional<std::string> SidecarStore::redo() {
  std::lock_guard guard(mutex_);
  const Edit* edit = history_.redoable();
  if (!edit) return std::nullopt;
  std::string name = edit->name;
  record_locked([delta = edit->after](Project& p) { apply_delta(p, delta); });
  history_.mark_redone();
  save_locked();
  return name;
}

// Returns a copy of the name, or nullopt when there is nothing to undo; the edit itself must not
// leave the lock.
std::optional<std::string> SidecarStore::undo_name() const {
  std::lock_guard guard(mutex_);
  const Edit* edit = history_.undoable();
  return edit ? std::optional(edit->name) : std::nullopt;
}

std::optional<std::string> SidecarStore::redo_name() const {
  std::lock_guard guard(mutex_);
  const Edit* edit = history_.redoable();
  return edit ? std::optional(edit->name) : std::nullopt;
}

}  // namespace skarvel
