#pragma once
// The editing state of one game (clips.json) and the store that owns it.
//
// A game's scene defaults live in `Defaults`; every source clip has a
// `ClipState` whose nullable members override the same-named defaults. A
// clip's merged view (`ClipState::merged`) takes its own value unless it is
// null, else the default: a per-clip 0, 0.0 or false is an override.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/edit_history.h"
#include "skarvel/json_util.h"

namespace skarvel {

struct Defaults {
  double x2 = 10.0;           // seconds kept before the first POI
  double y2 = 5.0;            // seconds kept after the last POI
  double x3 = 1.0;            // seconds replayed before each POI
  double y3 = 1.0;            // seconds replayed after each POI
  bool slow_mo = true;        // scenes get slow-motion replays
  bool show_label = true;     // scenes get a burned-in label
  double audio_gain_db = 0.0;
  std::string label_template = "Scene {n}";  // "{n}" becomes the scene number
  int output_fps = 60;
  std::string game_name;      // names the output folder; may be empty

  // All ten members, in the order clips.json writes them.
  OrderedJson to_json() const;
  bool operator==(const Defaults&) const = default;
};

// A clip's values with the defaults filled in where the clip has none.
struct MergedClip {
  std::vector<double> pois;
  double x2 = 0.0;
  double y2 = 0.0;
  double x3 = 0.0;
  double y3 = 0.0;
  bool slow_mo = true;
  bool show_label = true;
  double audio_gain_db = 0.0;
  std::optional<std::string> label_override;

  // Keys pois, x2, y2, x3, y3, slow_mo, show_label, audio_gain_db,
  // label_override (null when the clip has none).
  OrderedJson to_json() const;
  bool operator==(const MergedClip&) const = default;
};

struct ClipState {
  std::string filename;            // file name inside the game folder; the identity
  std::vector<double> pois;        // points of interest, seconds
  std::vector<double> clicks;      // tap marks, seconds (shown, never rendered)
  int order = 0;                   // reel position; ascending
  bool enabled = true;             // takes part in the reel
  std::optional<std::string> label_override;
  std::optional<double> x2;
  std::optional<double> y2;
  std::optional<double> x3;
  std::optional<double> y3;
  std::optional<bool> slow_mo;
  std::optional<bool> show_label;
  std::optional<double> audio_gain_db;

  MergedClip merged(const Defaults& defaults) const;
  // All thirteen members in the order clips.json writes them, nulls included.
  OrderedJson to_json() const;
  bool operator==(const ClipState&) const = default;
};

// Clips keyed by file name, iterated in insertion order. References to a
// stored record stay valid while the map lives (records are never removed).
class ClipMap {
 public:
  using iterator = std::deque<ClipState>::iterator;
  using const_iterator = std::deque<ClipState>::const_iterator;

  ClipState* find(const std::string& filename);
  const ClipState* find(const std::string& filename) const;
  bool contains(const std::string& filename) const { return find(filename) != nullptr; }
  // Appends a new record, or replaces the values of the record with the same
  // file name where it stands.
  ClipState& put(ClipState clip);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool operator==(const ClipMap& other) const { return items_ == other.items_; }

 private:
  std::deque<ClipState> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Project {
  Defaults defaults;
  ClipMap clips;
  int version = 2;

  // Copies of the clips stably sorted by ascending `order`: equal orders
  // keep the map's order. This is the order every consumer lists clips in.
  std::vector<ClipState> clips_by_order() const;
  // The clips.json document: version, defaults, clips.
  OrderedJson to_json() const;
  bool operator==(const Project&) const = default;
};

// POIs seeded for a clip seen for the first time, from its duration and the
// defaults' x2 and y2 (E = x2 + y2, the length the recorder saves around one
// tap): none without a positive duration; [x2] when |duration - E| <= 1;
// [x2, duration - y2] when longer; [duration * x2 / E] when shorter. Each
// value is rounded to 3 decimals.
std::vector<double> seed_pois(std::optional<double> duration_s, const Defaults& defaults);

// The one owner of a game's clips.json in this process. It keeps the
// project in memory and rewrites the whole file after every change.
//
// Other writers (a store of another process on the same game, the Drive
// merge) are never overwritten: every save holds the advisory SidecarLock
// for its read-modify-write, and when the file is no longer the one this
// store last read or wrote, the save reloads it and applies this store's
// unsaved changes on top of what is there before writing.
//
// Thread safety: one non-recursive mutex guards the project. The member
// functions below take it themselves (never call them while holding
// lock()). Code that reads project() directly must hold lock() for the
// whole access and must not run child processes or call back into callers
// meanwhile; the project is replaced when a save or reload_if_changed()
// reloads the file, so references into it last only while lock() is held.
// Change the project only through the member functions: they record each
// change so that a save can apply it again on top of another writer's file.
// Most readers should prefer the copying accessors (snapshot, clip,
// clip_and_defaults, defaults, clips_by_order).
class SidecarStore {
 public:
  // Loads `path` at once. A missing file gives an empty project and nothing
  // is written until the first save. Throws InputError naming the file when
  // it is not UTF-8 JSON, its top level is not an object, or a clip entry is
  // not an object or has no "filename"; the file is left untouched.
  explicit SidecarStore(std::filesystem::path path);

  SidecarStore(const SidecarStore&) = delete;
  SidecarStore& operator=(const SidecarStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The live project; see the thread-safety contract above.
  Project& project() { return project_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // Copies taken under the lock.
  Project snapshot() const;
  std::optional<ClipState> clip(const std::string& filename) const;
  // The clip and the defaults from one hold of the lock, so that a merged
  // view never mixes two states of the game.
  std::optional<std::pair<ClipState, Defaults>> clip_and_defaults(const std::string& filename) const;
  Defaults defaults() const;
  std::vector<ClipState> clips_by_order() const;

  // Writes the whole project to the file (via "<file>.tmp" and a rename)
  // under the SidecarLock, first reloading a file that another writer
  // changed and applying this store's unsaved changes on top. Throws Error
  // when the write fails, InputError when the changed file cannot be read;
  // in both cases the in-memory state and the unsaved changes stay.
  void save();

  // Reloads the file when another writer changed it since this store last
  // read or wrote it, keeping unsaved changes on top. Returns true when it
  // reloaded. Throws InputError when the changed file cannot be read.
  bool reload_if_changed();

  // The record of `filename`, created first (with the next `order` and POIs
  // seeded from `duration_s`) when the name is new. Does not save. Throws
  // InputError for a name that is not a plain file name or not UTF-8 text.
  ClipState ensure_clip(const std::string& filename,
                        std::optional<double> duration_s = std::nullopt);

  // Sets each patch member that names a clip field (except "filename"); a
  // null clears a per-clip override. Other keys are ignored. Then saves and
  // returns the changed record. Throws NotFoundError (message: the file
  // name) for an unknown clip and InputError for a wrongly typed value; in
  // both cases nothing changes.
  ClipState update_clip(const std::string& filename, const nlohmann::json& patch);

  // Sets each patch member that names a default and is not null; other keys
  // are ignored. Then saves. Wrongly typed values: InputError, no change.
  Defaults update_defaults(const nlohmann::json& patch);

  // Numbers the listed names from 1 over the whole list; known clips get
  // their number as `order`, unknown names are skipped but use up their
  // number, unlisted clips keep theirs. Then saves.
  void reorder(const std::vector<std::string>& filenames);

  // For each non-null member among x2, y2, x3, y3, slow_mo, show_label and
  // audio_gain_db: sets the default and clears that override on every clip.
  // Other keys are ignored. Then saves. Wrongly typed values: InputError,
  // no change.
  void apply_to_all(const nlohmann::json& values);

  // The edit history. Each call of update_clip, update_defaults, reorder or
  // apply_to_all that changed something is one edit (kept in memory, per
  // store); ensure_clip and other writers' changes are not edits.
  //
  // undo() sets back the members the newest edit changed, to the values
  // they had before it, and saves; when the game then is what the file held
  // before that edit, the file gets that exact text again. redo() sets them
  // to the edit's values again and saves. A new edit drops the undone ones.
  // Both return the edit's name, or nullopt (nothing changed) when there is
  // nothing to undo or redo. A record another writer removed meanwhile is
  // skipped. Save failures throw as save() does; the step is taken in
  // memory all the same and written by the next save.
  std::optional<std::string> undo();
  std::optional<std::string> redo();
  // The names of the edits undo() and redo() would take, or nullopt.
  std::optional<std::string> undo_name() const;
  std::optional<std::string> redo_name() const;

 private:
  // A change as it can be applied again to a freshly loaded project. It has
  // been validated before it is recorded, so it never throws.
  using Change = std::function<void(Project&)>;

  // Applies the change to the live project and keeps it until it is written.
  void record_locked(Change change);
  // Records `change` as one edit of the history, then saves.
  void edit_locked(EditKind kind, Change change);
  // Writes the project; `verbatim`, when it reads as the very project, is
  // written instead of the usual text. Returns the text the write
  // replaced (nullopt: there was no file).
  std::optional<std::string> save_locked(const std::optional<std::string>& verbatim = std::nullopt);
  bool reload_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Project project_;
  // The file's text as this store last read or wrote it (nullopt: there was
  // no file), and the changes made since.
  std::optional<std::string> disk_text_;
  std::vector<Change> unsaved_;
  EditHistory history_;
};

}  // namespace skarvel
