/*
 * Turns the difference between two project states into a named edit and keeps such edits on two
 * stacks for undo and redo. make_edit compares the defaults and the clips, collects a before and
 * an after patch, and lets edit_name derive a title from what the patches hold. push stores an
 * edit and drops the oldest ones over the limits. mark_undone and mark_redone only move an edit
 * between the stacks; they apply no patch.
 */
#include "skarvel/edit_history.h"

#include <utility>

#include "skarvel/sidecar.h"

namespace skarvel {

namespace {

// The members of two records (same keys, same order) that differ, as a
// pair of patches. `skip` names a member that is the record's identity.
void diff_members(const OrderedJson& before, const OrderedJson& after, const char* skip,
                  nlohmann::json& was, nlohmann::json& now) {
  // Only the keys of `after` are walked, so both records must have the same keys for the patches
  // to be complete.
  for (auto it = after.begin(); it != after.end(); ++it) {
    if (it.key() == skip) continue;
    const auto old = before.find(it.key());
    if (old != before.end() && *old == it.value()) continue;
    // A member missing from `before` is recorded as null, just like one that held null.
    was[it.key()] = old != before.end() ? nlohmann::json(*old) : nlohmann::json(nullptr);
    now[it.key()] = nlohmann::json(it.value());
  }
}

// Both sections exist from the start, so edit_name can use at() on them even when nothing changed
// there.
ProjectDelta empty_delta() {
  return nlohmann::json{{"defaults", nlohmann::json::object()}, {"clips", nlohmann::json::object()}};
}

// How the settings panels call each shared member.
const char* member_title(const std::string& key) {
  if (key == "x2") return "Before first POI";
  if (key == "y2") return "After last POI";
  if (key == "x3") return "Slow before";
  if (key == "y3") return "Slow after";
  if (key == "slow_mo") return "Replay + slow-mo";
  if (key == "show_label") return "Show label";
  if (key == "audio_gain_db") return "Audio gain";
  if (key == "label_override") return "Label";
  if (key == "label_template") return "Label template";
  if (key == "output_fps") return "Output fps";
  if (key == "game_name") return "Game name";
  return nullptr;
}

std::string quoted(const char* title) { return std::string("\u201c") + title + "\u201d"; }

// Judges by the sizes alone: 2 to 3 is "Add", 3 to 2 "Remove", 2 to 2 "Move", 4 to 2 "Edit". The
// test for an emptied list comes first, so 1 to 0 reads "Clear", not "Remove".
std::string list_change(const char* one, const char* many, std::size_t was, std::size_t now) {
  const std::string thing = many;
  if (now == 0 && was > 0) return "Clear " + thing;
  if (now == was + 1) return std::string("Add ") + one;
  if (was == now + 1) return std::string("Remove ") + one;
  if (was == now) return std::string("Move ") + one;
  return "Edit " + thing;
}

std::string clip_edit_name(const nlohmann::json& was, const nlohmann::json& now) {
  if (now.size() != 1) return "Edit clip";
  const std::string key = now.begin().key();
  const nlohmann::json& value = now.begin().value();
  // Works because diff_members writes each key to both patches.
  const nlohmann::json& old = was.at(key);
  // A null list has size 0, so null to one POI reads as an addition.
  if (key == "pois") return list_change("POI", "POIs", old.size(), value.size());
  if (key == "clicks") return list_change("tap mark", "tap marks", old.size(), value.size());
  if (key == "enabled") return value == true ? "Include clip" : "Exclude clip";
  if (key == "order") return "Move clip";
  const char* title = member_title(key);
  if (!title) return "Edit clip";
  return std::string(value.is_null() ? "Reset " : "Change ") + quoted(title);
}

}  // namespace

std::string edit_name(EditKind kind, const ProjectDelta& before, const ProjectDelta& after) {
  switch (kind) {
    case EditKind::ApplyToAll:
      return "Apply to all";
    case EditKind::Reorder:
      return "Reorder clips";
    case EditKind::Defaults: {
      const auto& now = after.at("defaults");
      const char* title = now.size() == 1 ? member_title(now.begin().key()) : nullptr;
      return title ? "Change default " + quoted(title) : "Change game defaults";
    }
    case EditKind::Clip:
      break;
  }
  const auto& clips = after.at("clips");
  // Also catches an empty set, where begin() below would have nothing to point at.
  if (clips.size() != 1) return "Edit clips";
  const std::string& filename = clips.begin().key();
  return clip_edit_name(before.at("clips").at(filename), clips.begin().value()) + " (" + filename +
         ")";
}

std::optional<Edit> make_edit(EditKind kind, const Project& before, const Project& after) {
  ProjectDelta was = empty_delta();
  ProjectDelta now = empty_delta();
  diff_members(before.defaults.to_json(), after.defaults.to_json(), "", was["defaults"],
               now["defaults"]);
  for (const ClipState& clip : after.clips) {
    const ClipState* old = before.clips.find(clip.filename);
    // A clip that is new in `after` has no earlier state and is skipped. One found only in
    // `before` is never visited, so adding or removing clips makes no edit by itself.
    if (!old || *old == clip) continue;
    nlohmann::json clip_was = nlohmann::json::object();
    nlohmann::json clip_now = nlohmann::json::object();
    diff_members(old->to_json(), clip.to_json(), "filename", clip_was, clip_now);
    was["clips"][clip.filename] = std::move(clip_was);
    now["clips"][clip.filename] = std::move(clip_now);
  }
  if (now["defaults"].empty() && now["clips"].empty()) return std::nullopt;
  Edit edit;
  // The name must be built before the patches are moved out below.
  edit.name = edit_name(kind, was, now);
  edit.before = std::move(was);
  edit.after = std::move(now);
  return edit;
}

namespace {

// What the kept edits may hold together, in bytes (their values and the
// clips.json texts they replaced), besides LIMIT in number: beyond it the
// oldest are dropped, the newest is always kept. Every edit of a big game
// keeps its whole clips.json.
constexpr std::size_t BYTE_LIMIT = 32u << 20;

std::size_t weight(const Edit& edit) {
  // Patches are measured by serializing them, so weighing costs a full dump of both.
  return edit.name.size() + edit.before.dump().size() + edit.after.dump().size() +
         (edit.text_before ? edit.text_before->size() : 0);
}

}  // namespace

void EditHistory::push(Edit edit) {
  done_.push_back(std::move(edit));
  // The list grows by one edit per call, so a single pop restores the limit.
  if (done_.size() > LIMIT) done_.pop_front();
  // A new edit starts another line of changes, so the undone ones can no longer be redone.
  undone_.clear();
  // The newest edit's text is set after its save; it counts from the next
  // edit on.
  std::size_t bytes = 0;
  for (const Edit& kept : done_) bytes += weight(kept);
  // With edits of 20, 10 and 8 MiB the sum of 38 is over 32, so the first goes and 18 remain.
  while (bytes > BYTE_LIMIT && done_.size() > 1) {
    bytes -= weight(done_.front());
    done_.pop_front();
  }
}

// The edit goes to the back of `undone_`, where mark_redone takes from, so redo runs in the
// reverse order of undo.
void EditHistory::mark_undone() {
  if (done_.empty()) return;
  undone_.push_back(std::move(done_.back()));
  done_.pop_back();
}

void EditHistory::mark_redone() {
  if (undone_.empty()) return;
  done_.push_back(std::move(undone_.back()));
  undone_.pop_back();
}

void EditHistory::clear() {
  done_.clear();
  undone_.clear();
}

}  // namespace skarvel
