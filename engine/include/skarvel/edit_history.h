#pragma once
// The undo history of one game's edits.
//
// An edit is kept as the values it replaced and the values it set, member
// by member: undoing sets the replaced values back and leaves every other
// member alone, so a change another writer made meanwhile (a Drive merge,
// the other editor) to anything else survives the undo.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace skarvel {

struct Project;

// What kind of edit a change was; it names the edit for the user.
enum class EditKind { Clip, Defaults, Reorder, ApplyToAll };

// Values of a project's members as patches: {"defaults": {member: value},
// "clips": {file name: {member: value}}}, both present, possibly empty.
// Clip members are those of clips.json except "filename"; a null is a
// cleared override.
using ProjectDelta = nlohmann::json;

struct Edit {
  std::string name;        // says what the edit did, e.g. "Clear POIs (rally_03.mp4)"
  ProjectDelta before;     // the members it changed, with their earlier values
  ProjectDelta after;      // the same members with the values it set
  // The clips.json text the edit's save replaced (nullopt: unknown or no
  // file). An undo that brings the game back to what this text holds
  // writes it again byte for byte.
  std::optional<std::string> text_before;
};

// The edit that turned `before` into `after`, or nullopt when no member
// changed. Clips that exist only in `after` (seen for the first time) are
// not part of an edit.
std::optional<Edit> make_edit(EditKind kind, const Project& before, const Project& after);

// The user-facing name of an edit from its kind and changed members.
std::string edit_name(EditKind kind, const ProjectDelta& before, const ProjectDelta& after);

// Undoable edits, newest last, and the undone ones that can be made again.
// Not thread-safe: its owner (the store) guards it.
class EditHistory {
 public:
  // How many edits are kept; the oldest is dropped beyond it.
  static constexpr std::size_t LIMIT = 200;

  // Remembers a new edit; the undone edits can no longer be made again.
  void push(Edit edit);
  // The edit an undo would take back, or null.
  const Edit* undoable() const { return done_.empty() ? nullptr : &done_.back(); }
  Edit* undoable() { return done_.empty() ? nullptr : &done_.back(); }
  // The edit a redo would make again, or null.
  const Edit* redoable() const { return undone_.empty() ? nullptr : &undone_.back(); }
  // Moves the newest edit to the undone ones (after undoable() was used).
  void mark_undone();
  // Moves the newest undone edit back (after redoable() was used).
  void mark_redone();
  void clear();

  std::size_t size() const { return done_.size(); }

 private:
  std::deque<Edit> done_;
  std::deque<Edit> undone_;
};

}  // namespace skarvel
