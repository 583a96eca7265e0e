/*
 * Checks undo and redo of edits to a clips.json file through SidecarStore. Each edit is written to
 * disk at once, so the tests compare the text of the file before and after as well as the values
 * in memory. The history is a line of named edits: undo steps back, redo steps forward, and a new
 * edit drops whatever was undone. Other stores opened on the same file play the part of a second
 * program or confirm what was really saved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "skarvel/clips_json.h"
#include "skarvel/sidecar.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using skarvel::SidecarStore;
using skarvel::test::read_text;
using skarvel::test::TempDir;
using skarvel::test::write_text;

using Edit = std::function<void(SidecarStore&)>;

// A game of three clips; c.mp4 overrides x2, slow_mo and y3, b.mp4 is
// left out and a.mp4 has two POIs.
class History : public ::testing::Test {
 protected:
  // The starting file is written by a store of its own that is gone before store_ opens it. The
  // history under test therefore begins empty, and an undo can never reach into this preparation.
  void SetUp() override {
    {
      SidecarStore seed(path());
      for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) seed.ensure_clip(name, 25.0);
      seed.update_clip("c.mp4", {{"x2", 3.0}, {"slow_mo", false}, {"y3", 0.25}});
      seed.update_clip("b.mp4", {{"enabled", false}});
    }
    store_.emplace(path());
  }
  std::filesystem::path path() const { return dir_ / "clips.json"; }
  std::string disk() const { return read_text(path()); }

  // Declared before store_ because members are destroyed in reverse order: the store goes first
  // and its folder after it.
  TempDir dir_;
  std::optional<SidecarStore> store_;
};

// Each case makes one edit, undoes it, makes it again and undoes it once more, so the next case
// starts from the same file.
TEST_F(History, UndoRestoresTheFileByteForByteAndRedoMakesTheEditAgain) {
  struct Case {
    // Serves both as the label in failure messages and as the exact name the history must give the
    // edit.
    const char* name;
    Edit edit;
  };
  // The names come from comparing the edit with the stored values. a.mp4 starts with POIs at 10
  // and 20: a list of three is an addition, of one a removal, of two with a different time a move,
  // and an empty one clears them. Setting x2 to null takes the override away and counts as a
  // reset, one changed member is named by its label, and two at once become a general "Edit clip".
  const std::vector<Case> cases = {
      {"Add POI (a.mp4)", [](SidecarStore& s) { s.update_clip("a.mp4", {{"pois", {10.0, 12.5, 20.0}}}); }},
      {"Remove POI (a.mp4)", [](SidecarStore& s) { s.update_clip("a.mp4", {{"pois", {10.0}}}); }},
      {"Move POI (a.mp4)", [](SidecarStore& s) { s.update_clip("a.mp4", {{"pois", {10.5, 20.0}}}); }},
      {"Clear POIs (a.mp4)", [](SidecarStore& s) { s.update_clip("a.mp4", {{"pois", json::array()}}); }},
      {"Add tap mark (a.mp4)", [](SidecarStore& s) { s.update_clip("a.mp4", {{"clicks", {3.0}}}); }},
      {"Include clip (b.mp4)", [](SidecarStore& s) { s.update_clip("b.mp4", {{"enabled", true}}); }},
      {"Reset \u201cBefore first POI\u201d (c.mp4)", [](SidecarStore& s) { s.update_clip("c.mp4", {{"x2", nullptr}}); }},
      {"Change \u201cLabel\u201d (c.mp4)", [](SidecarStore& s) { s.update_clip("c.mp4", {{"label_override", "Ace"}}); }},
      {"Edit clip (c.mp4)", [](SidecarStore& s) { s.update_clip("c.mp4", {{"x3", 2.0}, {"y3", 2.0}}); }},
      {"Change default \u201cGame name\u201d", [](SidecarStore& s) { s.update_defaults({{"game_name", "Cup"}}); }},
      {"Reorder clips", [](SidecarStore& s) { s.reorder({"c.mp4", "a.mp4", "b.mp4"}); }},
      {"Apply to all", [](SidecarStore& s) { s.apply_to_all({{"x2", 7.0}, {"slow_mo", true}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = disk();
    c.edit(*store_);
    const std::string after = disk();
    // An edit that left the file alone would make the comparisons below meaningless, so the test
    // stops here in that case.
    ASSERT_NE(after, before);
    EXPECT_EQ(store_->undo_name(), c.name);
    EXPECT_EQ(store_->undo(), c.name);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(store_->redo_name(), c.name);
    EXPECT_EQ(store_->redo(), c.name);
    EXPECT_EQ(disk(), after);
    EXPECT_EQ(store_->undo(), c.name);
    // A store opened fresh on the file sees the same as the one that did the undo, so memory and
    // disk agree.
    EXPECT_EQ(SidecarStore(path()).snapshot(), store_->snapshot());
  }
  // Every edit above was undone last: the history walks all the way back
  // and forth in order.
  EXPECT_EQ(store_->undo_name(), std::nullopt);
  // Only the last case can be made again, because every new edit dropped the undone one before it.
  EXPECT_EQ(store_->redo_name(), "Apply to all");
}

// Three edits are undone in reverse order, with the file compared at the middle and at the start
// to show that no step skips or mixes changes.
TEST_F(History, UndoWalksBackThroughSeveralEditsAndANewEditDropsTheUndone) {
  const std::string start = disk();
  store_->update_clip("a.mp4", {{"pois", json::array()}});
  store_->apply_to_all({{"x2", 4.0}});
  const std::string middle = disk();
  store_->reorder({"b.mp4", "c.mp4", "a.mp4"});
  EXPECT_EQ(store_->undo(), "Reorder clips");
  EXPECT_EQ(disk(), middle);
  EXPECT_EQ(store_->undo(), "Apply to all");
  EXPECT_EQ(store_->undo(), "Clear POIs (a.mp4)");
  EXPECT_EQ(disk(), start);
  EXPECT_EQ(store_->undo(), std::nullopt);  // nothing left: nothing written
  EXPECT_EQ(disk(), start);

  EXPECT_EQ(store_->redo(), "Clear POIs (a.mp4)");
  // At this point two undone edits, "Apply to all" and "Reorder clips", could still be made again.
  // The new edit removes both, while the edit that was made again just before stays in the history
  // and can be undone after it.
  store_->update_defaults({{"output_fps", 30}});
  EXPECT_EQ(store_->redo(), std::nullopt);
  EXPECT_EQ(store_->undo(), "Change default \u201cOutput fps\u201d");
  EXPECT_EQ(store_->undo(), "Clear POIs (a.mp4)");
  EXPECT_EQ(disk(), start);

  // An edit that changes nothing is not one to undo.
  store_->update_clip("a.mp4", {{"enabled", true}});
  // The clip was enabled already, so the update adds no entry to the history.
  EXPECT_EQ(store_->undo_name(), std::nullopt);
}

// An undo takes back the members that its edit changed and does not put the old file back as a
// whole; that would wipe out what was saved in between.
TEST_F(History, UndoKeepsWhatAnotherWriterChangedMeanwhile) {
  store_->update_clip("a.mp4", {{"pois", json::array()}});
  {
    SidecarStore other(path());
    // One outside change is to another clip and one to the clip whose edit is undone, but to a
    // different member. Both have to survive.
    other.update_clip("b.mp4", {{"pois", {4.0}}});
    other.update_clip("a.mp4", {{"label_override", "Other"}});
  }
  EXPECT_EQ(store_->undo(), "Clear POIs (a.mp4)");
  const auto on_disk = SidecarStore(path()).snapshot();
  EXPECT_EQ(on_disk, store_->snapshot());
  // The POIs return to 10 and 20 while the label set by the other writer stays, although both
  // belong to a.mp4.
  EXPECT_EQ(on_disk.clips.find("a.mp4")->pois, (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(on_disk.clips.find("a.mp4")->label_override, "Other");
  EXPECT_EQ(on_disk.clips.find("b.mp4")->pois, std::vector<double>{4.0});
}

TEST(HistoryOnAPhoneFile, UndoWritesThePhonesOwnTextBack) {
  // The phone writes compact JSON without the editor's members; an undo
  // leaves the file exactly as the phone wrote it.
  TempDir dir;
  const auto path = dir / "clips.json";
  // Kept as a literal because the comparison at the end is by character: spacing, member order and
  // the missing members all count.
  const std::string phone = R"({"clips":[{"filename":"r1.mp4","pois":[4.5],"order":1}]})";
  write_text(path, phone);
  SidecarStore store(path);
  store.update_clip("r1.mp4", {{"pois", {4.5, 9.0}}});
  // Confirms that the edit rewrote the file, so that the equality after the undo proves something.
  EXPECT_NE(read_text(path), phone);
  EXPECT_EQ(store.undo(), "Add POI (r1.mp4)");
  EXPECT_EQ(read_text(path), phone);
  EXPECT_EQ(SidecarStore(path).snapshot(), store.snapshot());
}

}  // namespace
