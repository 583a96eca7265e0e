/*
 * Checks how a game's clips.json is read, changed and written, from single values up to two
 * processes editing one file. Reading is lenient about odd values but refuses a broken structure,
 * while updates through SidecarStore are strict and apply entirely or not at all. ensure_clip
 * changes only memory; update_clip, update_defaults, reorder and apply_to_all also save, and a
 * save puts the store's own changes on top of what the file holds by then. Many tests therefore
 * compare a store's snapshot with one read afresh from disk.
 */
#include <gtest/gtest.h>


#include <limits>
#include <optional>
#include <thread>

#include "skarvel/clips_json.h"
#include "skarvel/errors.h"
#include "skarvel/process.h"
#include "skarvel/sidecar.h"
#include "skarvel/platform/files.h"
#include "test_support.h"

namespace skarvel {
// Readable failure output: the records as clips.json text.
void PrintTo(const Project& p, std::ostream* os) { *os << write_clips_json(p); }
// These overloads have to live in namespace skarvel, since googletest finds PrintTo through the
// namespace of its argument.
void PrintTo(const Defaults& d, std::ostream* os) { *os << dump_json_ascii(d.to_json()); }
void PrintTo(const ClipState& c, std::ostream* os) { *os << dump_json_ascii(c.to_json()); }
}  // namespace skarvel

namespace {

using skarvel::ClipState;
using skarvel::Defaults;
using skarvel::Project;
using skarvel::SidecarStore;
using skarvel::test::read_text;
using skarvel::test::TempDir;
using skarvel::test::write_text;
using nlohmann::json;

// The project that engine/tests/data/clips_written.json holds.
Project expected_project() {
  Project p;
  p.defaults.y2 = 6.667;
  p.defaults.y3 = 0.5;
  p.defaults.show_label = false;
  p.defaults.audio_gain_db = -3.0;
  p.defaults.label_template = "Rally {n} \u2013 \"go\"\\";
  p.defaults.output_fps = 30;
  p.defaults.game_name = "L\u00f6wen \U0001F981 Cup\t";
  ClipState a;
  a.filename = "home_team_180502.mp4";
  // 1e-05 fixes how a number is written when its shortest form needs an exponent.
  a.pois = {10.0, 11.5, 1e-05};
  a.clicks = {9.25};
  a.order = 3;
  a.x2 = 8.0;
  a.slow_mo = false;
  ClipState b;
  b.filename = "\u00e9t\u00e9.MOV";
  b.order = 1;
  b.enabled = false;
  b.label_override = "Ace!\x7f";
  b.show_label = true;
  // A gain of 0.0 is set on purpose and must be written as an override, unlike a field that was
  // left empty.
  b.audio_gain_db = 0.0;
  p.clips.put(a);
  p.clips.put(b);
  return p;
}

std::string data_file(const std::string& name) {
  return read_text(std::filesystem::path(SKARVEL_TEST_DATA_DIR) / name);
}

Project load_text(const std::string& text) { return skarvel::read_clips_json(text, "clips.json"); }

TEST(ClipsJson, WrittenFormIsExactAndReadsBack) {
  const std::string expected = data_file("clips_written.json");
  const Project project = expected_project();
  // The comparison is of bytes, so key order, indentation and number format are all part of the
  // expected form.
  EXPECT_EQ(skarvel::write_clips_json(project), expected);

  // Through the store: load the file, save it, same bytes.
  TempDir dir;
  write_text(dir / "clips.json", expected);
  SidecarStore store(dir / "clips.json");
  EXPECT_EQ(store.snapshot(), project);
  store.save();
  EXPECT_EQ(read_text(dir / "clips.json"), expected);
  // A leftover temporary file would mean that the save did not finish its clean-up.
  EXPECT_FALSE(std::filesystem::exists(dir / "clips.json.tmp"));
}

TEST(ClipsJson, RawUtf8FromAMergeLoadsAndIsWrittenEscaped) {
  TempDir dir;
  write_text(dir / "clips.json",
             "{\"defaults\": {\"game_name\": \"L\xc3\xb6wen \xf0\x9f\xa6\x81\"}, \"clips\": []}");
  SidecarStore store(dir / "clips.json");
  EXPECT_EQ(store.defaults().game_name, "L\u00f6wen \U0001F981");
  store.save();
  const std::string text = read_text(dir / "clips.json");
  EXPECT_NE(text.find(R"("game_name": "L\u00f6wen \ud83e\udd81")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"clips\": []\n}"), std::string::npos) << text;
}

// JSON has no NaN or infinity. Once written as null, the bad point disappears from the list on
// reading, while x2 goes back to having no override.
TEST(ClipsJson, NonFiniteValuesAreWrittenAsNullAndReadBack) {
  Project p;
  ClipState c;
  c.filename = "a.mp4";
  c.pois = {1.0, std::numeric_limits<double>::quiet_NaN()};
  c.x2 = std::numeric_limits<double>::infinity();
  p.clips.put(c);
  const Project back = load_text(skarvel::write_clips_json(p));
  EXPECT_EQ(back.clips.find("a.mp4")->pois, std::vector<double>{1.0});
  EXPECT_EQ(back.clips.find("a.mp4")->x2, std::nullopt);
}

TEST(ClipsJson, LenientReadRules) {
  // "clips" as an object keyed by anything, legacy poi_seconds, the old
  // reel entry, a duplicate name, nulls and unknown members.
  const Project p = load_text(R"({
    "version": 1,
    "extra": true,
    "defaults": {"x2": null, "y2": 4, "bogus": 1, "game_name": null},
    "clips": {
      "k1": {"filename": "a.mp4", "poi_seconds": 12.5, "x3": null, "unknown": 5},
      "k2": {"filename": "output.mp4", "pois": [1.0]},
      "k3": {"filename": "b.mp4", "poi_seconds": "12.5", "order": 4},
      "k4": {"filename": "c.mp4", "poi_seconds": 3.0, "pois": [7.0]},
      "k5": {"filename": "a.mp4", "pois": [2.0], "order": 9, "slow_mo": false}
    }})");
  // The version in the file is not kept: 1 is read as 2, and 2 is what the next save writes.
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.defaults.x2, 10.0);
  EXPECT_EQ(p.defaults.y2, 4.0);
  EXPECT_EQ(p.defaults.game_name, "");
  std::vector<std::string> names;
  for (const auto& c : p.clips) names.push_back(c.filename);
  // The second entry for a.mp4 replaces the values of the first but keeps its place, so the list
  // still starts with a.mp4. The output.mp4 entry is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
  const ClipState& a = *p.clips.find("a.mp4");
  EXPECT_EQ(a.pois, std::vector<double>{2.0});  // the later entry's values
  EXPECT_EQ(a.order, 9);
  EXPECT_EQ(a.slow_mo, false);
  // The old poi_seconds counts only as a number; the text "12.5" is not converted, and the rest of
  // the entry is still read.
  EXPECT_TRUE(p.clips.find("b.mp4")->pois.empty());
  EXPECT_EQ(p.clips.find("b.mp4")->order, 4);
  // Where both members are present, pois wins over the old poi_seconds.
  EXPECT_EQ(p.clips.find("c.mp4")->pois, std::vector<double>{7.0});

  // The next save writes only the known fields, the clips as a list.
  const std::string written = skarvel::write_clips_json(p);
  for (const char* gone : {"extra", "bogus", "unknown", "poi_seconds", "output.mp4", "\"version\": 1"})
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  EXPECT_NE(written.find("\"clips\": [\n"), std::string::npos);

  // Absent, null or empty sections give an empty project.
  for (const char* text : {"{}", R"({"defaults": null, "clips": null})", R"({"defaults": {}, "clips": []})",
                           R"({"defaults": [], "clips": {}})"}) {
    // An empty list is accepted for defaults too, although that section is otherwise an object.
    EXPECT_EQ(load_text(text), Project{}) << text;
  }
}

TEST(ClipsJson, WronglyTypedMembersKeepWhatIsUsable) {
  const Project p = load_text(R"({
    "defaults": {"x2": "abc", "y2": 7, "output_fps": 29.97, "slow_mo": 0, "game_name": 2026,
                 "label_template": ["x"]},
    "clips": [
      {"filename": "a.mp4", "pois": [1.5, "x", null, 3, true], "clicks": 4.5, "order": 2.6,
       "enabled": "no", "x2": "abc", "y2": 3, "slow_mo": 1, "label_override": 7},
      {"filename": "b.mp4", "pois": null, "clicks": {"a": 1}, "order": "3", "enabled": null,
       "show_label": "yes", "label_override": {"x": 1}}
    ]})");
  // An unusable default falls back to the built-in value and does not spoil its neighbours, such
  // as y2.
  EXPECT_EQ(p.defaults.x2, 10.0);
  EXPECT_EQ(p.defaults.y2, 7.0);
  // Whole-number fields are rounded: 29.97 becomes 30 here, and the order 2.6 becomes 3 below.
  EXPECT_EQ(p.defaults.output_fps, 30);
  EXPECT_FALSE(p.defaults.slow_mo);
  // A number is taken as text where text is wanted, but a list is not, so the template keeps its
  // default.
  EXPECT_EQ(p.defaults.game_name, "2026");
  EXPECT_EQ(p.defaults.label_template, "Scene {n}");

  const ClipState& a = *p.clips.find("a.mp4");
  // Only real numbers survive in the list; true is skipped and not read as 1.
  EXPECT_EQ(a.pois, (std::vector<double>{1.5, 3.0}));
  // A lone number is read as a list of one.
  EXPECT_EQ(a.clicks, std::vector<double>{4.5});
  EXPECT_EQ(a.order, 3);
  // For yes-or-no fields numbers count, as with slow_mo below, but words do not: "no" leaves
  // enabled at its default of true.
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.x2, std::nullopt);
  EXPECT_EQ(a.y2, 3.0);
  EXPECT_EQ(a.slow_mo, true);
  EXPECT_EQ(a.label_override, "7");

  const ClipState& b = *p.clips.find("b.mp4");
  EXPECT_TRUE(b.pois.empty());
  EXPECT_TRUE(b.clicks.empty());
  // Text holding digits is not turned into a number, so the order falls back to 0.
  EXPECT_EQ(b.order, 0);
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.show_label, std::nullopt);
  EXPECT_EQ(b.label_override, std::nullopt);
}

// Names that point outside the game's folder are dropped quietly, and so is an empty name. A
// missing or null name is an error instead, as the malformed cases show.
TEST(ClipsJson, EntriesNamingOtherFoldersAreDropped) {
  const Project p = load_text(R"({"clips": [
      {"filename": "../x.mp4"}, {"filename": "/etc/x.mp4"}, {"filename": ".."}, {"filename": ""},
      {"filename": "ok.mp4"}]})");
  ASSERT_EQ(p.clips.size(), 1u);
  EXPECT_TRUE(p.clips.contains("ok.mp4"));
}

TEST(SidecarStore, MalformedFileFailsAndIsLeftUntouched) {
  // These are faults of structure, which stop the load because skipping them could lose clips at
  // the next save. Entries are numbered from 1 in the message, so the bare 5 is entry 2.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"clips\": [", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"{\"clips\": [{\"filename\": \"a.mp4\"}, 5]}", "clip entry 2 is not an object"},
      {"{\"clips\": [{\"pois\": [1.0]}]}", "has no \"filename\""},
      {"{\"clips\": {\"a\": {\"filename\": null}}}", "has no \"filename\""},
      {"{\"clips\": [{\"filename\": 5}]}", "not text"},
      {"{\"clips\": \"a.mp4\"}", "neither a list nor an object"},
      {"{\"defaults\": {\"game_name\": \"\xff\xfe\"}}", "not UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    TempDir dir;
    const auto path = dir / "clips.json";
    write_text(path, text);
    const auto before = skarvel::file_stamp(path);
    ASSERT_TRUE(before);
    try {
      SidecarStore store(path);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "loaded: " << text;
    } catch (const skarvel::InputError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(message), std::string::npos) << what;
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    }
    EXPECT_EQ(read_text(path), text);
    // The stamp shows that the file was not rewritten, which equal text alone would not prove.
    EXPECT_EQ(skarvel::file_stamp(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "clips.json.tmp"));
  }
}

TEST(SidecarStore, NoFileStartsEmptyAndWritesOnlyOnSave) {
  TempDir dir;
  const auto path = dir / "clips.json";
  SidecarStore store(path);
  EXPECT_EQ(store.snapshot(), Project{});
  // A new clip is numbered one above the highest order so far, so the first gets 1 and the next 2.
  EXPECT_EQ(store.ensure_clip("b.mp4", 20.0).order, 1);
  EXPECT_EQ(store.ensure_clip("a.mp4").order, 2);
  EXPECT_FALSE(std::filesystem::exists(path));
  store.save();

  const json doc = json::parse(read_text(path));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["defaults"].size(), 10u);
  ASSERT_EQ(doc["clips"].size(), 2u);
  // The list follows the order in which clips were added, not their names.
  EXPECT_EQ(doc["clips"][0]["filename"], "b.mp4");
  EXPECT_EQ(doc["clips"][0]["order"], 1);
  // With the default x2 of 10 and y2 of 5, a 20 s clip gets one point at 10 and one at 20 - 5 =
  // 15. The clip added without a duration gets none.
  EXPECT_EQ(doc["clips"][0]["pois"], json({10.0, 15.0}));
  EXPECT_EQ(doc["clips"][1]["order"], 2);
  EXPECT_EQ(doc["clips"][1]["pois"], json::array());
  EXPECT_EQ(SidecarStore(path).snapshot(), store.snapshot());
}

TEST(SidecarStore, SeedsPoisOnFirstSightOnly) {
  // The points lie x2 after the start and y2 before the end. At 16.0 s they would be 10 and 11,
  // too close, and only the first is kept; at 16.5 s both stay. Much shorter clips get one point
  // in the same proportion, 13 * 10 / 15 = 8.667. An unknown, zero, negative or infinite duration
  // gives none.
  const std::pair<std::optional<double>, std::vector<double>> cases[] = {
      {15.4, {10.0}},       {16.0, {10.0}},         {14.0, {10.0}}, {16.5, {10.0, 11.5}},
      {30.0, {10.0, 25.0}}, {13.0, {8.667}},        {9.0, {6.0}},   {std::nullopt, {}},
      {0.0, {}},            {-3.0, {}},             {std::numeric_limits<double>::infinity(), {}},
  };
  for (const auto& [duration, pois] : cases) {
    EXPECT_EQ(skarvel::seed_pois(duration, Defaults{}), pois) << duration.value_or(-1);
  }

  TempDir dir;
  SidecarStore store(dir / "clips.json");
  store.update_defaults({{"x2", 2.0}, {"y2", 1.0}});
  // Seeding uses the store's current defaults: 2 after the start and 10 - 1 = 9.
  EXPECT_EQ(store.ensure_clip("a.mp4", 10.0).pois, (std::vector<double>{2.0, 9.0}));
  store.update_clip("a.mp4", {{"pois", json::array()}, {"order", 7}});
  const ClipState again = store.ensure_clip("a.mp4", 10.0);
  // A list the user has emptied stays empty, because only a clip the store does not know yet is
  // seeded.
  EXPECT_TRUE(again.pois.empty());
  EXPECT_EQ(again.order, 7);
  // The highest order is now 7, so the next clip gets 8 even though there are only two.
  EXPECT_EQ(store.ensure_clip("b.mp4").order, 8);
  EXPECT_THROW(store.ensure_clip("../b.mp4"), skarvel::InputError);
}

class StoreWithClips : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(dir_ / "clips.json");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) store_->ensure_clip(name, 15.0);
    // ensure_clip alone leaves the file unwritten; this update saves all three clips. They now
    // have orders 1 to 3 and one point at 10 s each.
    store_->update_clip("c.mp4", {{"x2", 3.0}, {"slow_mo", false}, {"y3", 0.25}});
  }
  // Reads through a new store, so it shows what was really saved and not what store_ holds in
  // memory.
  Project on_disk() const { return SidecarStore(dir_ / "clips.json").snapshot(); }

  // Declared before store_, so the folder is destroyed after the store that uses it.
  TempDir dir_;
  std::optional<SidecarStore> store_;
};

TEST_F(StoreWithClips, UpdateClipSetsValuesAndNullClearsOverrides) {
  // Null removes an override. The filename in the patch is ignored, so an update cannot rename a
  // clip, and unknown members are ignored too.
  ClipState c = store_->update_clip("c.mp4", {{"x2", nullptr}, {"label_override", "Hi"},
                                                {"pois", {1, 2.5}}, {"filename", "z.mp4"},
                                                {"nonsense", 1}});
  EXPECT_EQ(c.filename, "c.mp4");
  EXPECT_EQ(c.x2, std::nullopt);
  EXPECT_EQ(c.pois, (std::vector<double>{1.0, 2.5}));
  const auto merged = c.merged(store_->defaults());
  EXPECT_EQ(merged.x2, 10.0);                // back to the default
  EXPECT_FALSE(merged.slow_mo);              // false is an override
  EXPECT_EQ(merged.y3, 0.25);
  EXPECT_EQ(merged.label_override, "Hi");
  // Compares text, so the key order of the merged record counts as well as its values.
  EXPECT_EQ(merged.to_json().dump(),
            R"({"pois":[1.0,2.5],"x2":10.0,"y2":5.0,"x3":1.0,"y3":0.25,"slow_mo":false,)"
            R"("show_label":true,"audio_gain_db":0.0,"label_override":"Hi"})");
  EXPECT_EQ(on_disk(), store_->snapshot());

  c = store_->update_clip("c.mp4", {{"label_override", nullptr}, {"slow_mo", nullptr}});
  EXPECT_EQ(c.label_override, std::nullopt);
  EXPECT_TRUE(c.merged(store_->defaults()).slow_mo);
}

TEST_F(StoreWithClips, RefusedUpdatesChangeNothing) {
  const Project before = store_->snapshot();
  const std::string file_before = read_text(dir_ / "clips.json");
  try {
    store_->update_clip("zzz.mp4", {{"x2", 1.0}});
    ADD_FAILURE();
  } catch (const skarvel::NotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("zzz.mp4"), std::string::npos);
  }
  // Updates are stricter than reading a file: an order of 1.5 or an enabled of 1 is refused here
  // instead of being converted. Null is refused for pois, which has no default to fall back on.
  const json bad_clip_patches[] = {
      {{"x2", 1.0}, {"y2", "abc"}},  // the good member before it is not applied either
      {{"pois", {1.0, "x"}}},
      {{"pois", nullptr}},
      {{"order", 1.5}},
      {{"enabled", 1}},
      {{"label_override", 5}},
      {{"slow_mo", "true"}},
      json::array({1}),
  };
  for (const auto& patch : bad_clip_patches) {
    EXPECT_THROW(store_->update_clip("a.mp4", patch), skarvel::InputError) << patch.dump();
  }
  EXPECT_THROW(store_->update_defaults({{"x2", 1.0}, {"output_fps", "60"}}), skarvel::InputError);
  EXPECT_THROW(store_->update_defaults({{"game_name", std::string("\xff")}}), skarvel::InputError);
  EXPECT_THROW(store_->apply_to_all({{"x2", 1.0}, {"slow_mo", 0}}), skarvel::InputError);
  EXPECT_EQ(store_->snapshot(), before);
  // Memory and file must both be as before, since a patch that was partly applied could otherwise
  // reach the disk with a later save.
  EXPECT_EQ(read_text(dir_ / "clips.json"), file_before);
}

TEST_F(StoreWithClips, UpdateDefaultsSkipsNullsAndUnknownKeys) {
  const Defaults d = store_->update_defaults(
      {{"x2", 8}, {"y2", nullptr}, {"game_name", "Final"}, {"output_fps", 30.0}, {"pois", {1}}});
  EXPECT_EQ(d.x2, 8.0);
  EXPECT_EQ(d.y2, 5.0);
  EXPECT_EQ(d.game_name, "Final");
  // 30.0 is accepted for a whole-number field because it has no fraction.
  EXPECT_EQ(d.output_fps, 30);
  EXPECT_EQ(on_disk().defaults, d);
  // The update passed the integer 8, but the field is written as a decimal so that the file's form
  // does not depend on the caller.
  EXPECT_NE(read_text(dir_ / "clips.json").find("\"x2\": 8.0,"), std::string::npos);
}

TEST_F(StoreWithClips, ReorderNumbersTheWholeList) {
  store_->update_clip("c.mp4", {{"order", 42}});
  store_->reorder({"b.mp4", "zzz.mp4", "a.mp4"});
  const Project p = store_->snapshot();
  EXPECT_EQ(p.clips.find("b.mp4")->order, 1);
  // The unknown name still uses up position 2, so a.mp4 gets 3. A clip left out of the list,
  // c.mp4, keeps its number.
  EXPECT_EQ(p.clips.find("a.mp4")->order, 3);
  EXPECT_EQ(p.clips.find("c.mp4")->order, 42);
  EXPECT_EQ(on_disk(), p);
  std::vector<std::string> listed;
  for (const auto& c : store_->clips_by_order()) listed.push_back(c.filename);
  EXPECT_EQ(listed, (std::vector<std::string>{"b.mp4", "a.mp4", "c.mp4"}));

  // Equal orders keep the map's order.
  store_->reorder({"c.mp4", "a.mp4"});
  // Now b.mp4 and c.mp4 both have order 1, and b.mp4 comes first because it was added first.
  store_->update_clip("b.mp4", {{"order", 1}});
  listed.clear();
  for (const auto& c : store_->clips_by_order()) listed.push_back(c.filename);
  EXPECT_EQ(listed, (std::vector<std::string>{"b.mp4", "c.mp4", "a.mp4"}));
}

TEST_F(StoreWithClips, ApplyToAllSetsDefaultsAndClearsOverrides) {
  store_->update_clip("a.mp4", {{"x2", 1.0}, {"y3", 9.0}, {"label_override", "L"}});
  // The null is skipped, and the label template and the order are not among the settings this call
  // applies, as the checks below show.
  store_->apply_to_all({{"x2", 8}, {"slow_mo", true}, {"y2", nullptr}, {"label_template", "X {n}"},
                        {"order", 5}});
  const Project p = store_->snapshot();
  EXPECT_EQ(p.defaults.x2, 8.0);
  EXPECT_EQ(p.defaults.y2, 5.0);
  EXPECT_EQ(p.defaults.label_template, "Scene {n}");
  for (const auto& c : p.clips) {
    // Clearing the overrides is what makes the new defaults take effect; c.mp4, for one, had x2 =
    // 3 and slow motion off.
    EXPECT_EQ(c.x2, std::nullopt) << c.filename;
    EXPECT_EQ(c.slow_mo, std::nullopt) << c.filename;
    EXPECT_EQ(c.merged(p.defaults).x2, 8.0);
    EXPECT_NE(c.order, 5);
  }
  // Only the fields named in the patch are cleared, so other overrides stay.
  EXPECT_EQ(p.clips.find("a.mp4")->y3, 9.0);
  EXPECT_EQ(p.clips.find("c.mp4")->y3, 0.25);
  EXPECT_EQ(p.clips.find("a.mp4")->label_override, "L");
  EXPECT_EQ(on_disk(), p);
}

TEST_F(StoreWithClips, FailedSaveKeepsTheChangeInMemory) {
  const auto blocked = dir_ / "sub";
  std::filesystem::create_directory(blocked);
  // The folder "missing" does not exist. Opening the store still works, as an absent file means an
  // empty project, and only the save fails.
  SidecarStore store(blocked / "missing" / "clips.json");
  store.ensure_clip("a.mp4");
  EXPECT_THROW(store.update_clip("a.mp4", {{"x2", 2.0}}), skarvel::Error);
  // The change is made in memory before the write, so a later save can still bring it to disk.
  EXPECT_EQ(store.clip("a.mp4")->x2, 2.0);
}

TEST_F(StoreWithClips, ConcurrentChangesEndWithTheLatestStateOnDisk) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Two
    // threads share each clip, so they also compete for the same record.
    threads.emplace_back([this, t] {
      const std::string name = t % 2 ? "a.mp4" : "b.mp4";
      for (int i = 0; i < 25; ++i) {
        store_->update_clip(name, {{"pois", {t, i}}, {"y2", t + i * 0.5}});
        if (i % 5 == 0) store_->update_defaults({{"audio_gain_db", -1.0 * i}});
        if (i % 7 == 0) store_->reorder({"c.mp4", name});
        (void)store_->snapshot();
        (void)store_->clip("c.mp4");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread comes last is not known, so the test does not expect particular values, only that
  // the file matches the final state in memory.
  EXPECT_EQ(read_text(dir_ / "clips.json"), skarvel::write_clips_json(store_->snapshot()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clips.json.tmp"));
}

TEST_F(StoreWithClips, ASaveAppliesItsChangesOnTopOfAnotherWritersFile) {
  // Another process's store on the same game, and a Drive merge that
  // rewrites the file and adds a clip this store has never seen.
  SidecarStore other(dir_ / "clips.json");
  // store_ does not know about this change or the next, and would wipe them out if it saved its
  // own copy as a whole.
  other.update_clip("b.mp4", {{"pois", {4.0}}});
  other.update_defaults({{"game_name", "Final"}});
  store_->ensure_clip("e.mp4");  // not saved yet
  Project merged = on_disk();
  ClipState phone;
  phone.filename = "d.mp4";
  phone.order = 9;
  phone.x2 = 2.0;
  merged.clips.put(phone);
  write_text(dir_ / "clips.json", skarvel::write_clips_json(merged));

  // This save reads the file again and applies what store_ has pending, including the unsaved
  // e.mp4.
  store_->update_clip("a.mp4", {{"pois", {1.0}}});
  store_->apply_to_all({{"x2", 7}});
  Project p = on_disk();
  EXPECT_EQ(p, store_->snapshot());
  EXPECT_EQ(p.defaults.game_name, "Final");
  EXPECT_EQ(p.defaults.x2, 7.0);
  EXPECT_EQ(p.clips.find("a.mp4")->pois, std::vector<double>{1.0});
  EXPECT_EQ(p.clips.find("b.mp4")->pois, std::vector<double>{4.0});
  ASSERT_NE(p.clips.find("d.mp4"), nullptr);
  EXPECT_EQ(p.clips.find("d.mp4")->x2, std::nullopt);  // apply_to_all reached it too
  // It was number 4 when it was added, and gets 9 + 1 = 10 once d.mp4 is known.
  EXPECT_EQ(p.clips.find("e.mp4")->order, 10);          // numbered after the merged clip
  EXPECT_TRUE(other.reload_if_changed());
  EXPECT_EQ(other.snapshot(), p);
  // The second call finds the file unchanged since the first and reports nothing new.
  EXPECT_FALSE(other.reload_if_changed());

  // A file another writer left unreadable fails the save; the change waits
  // in memory for the next save.
  write_text(dir_ / "clips.json", "{broken");
  EXPECT_THROW(store_->update_clip("a.mp4", {{"pois", {2.0}}}), skarvel::InputError);
  EXPECT_EQ(read_text(dir_ / "clips.json"), "{broken");
  // The restored file still has the point at 1.0, so the 2.0 found after the save can only come
  // from the change kept in memory.
  write_text(dir_ / "clips.json", skarvel::write_clips_json(p));
  store_->save();
  EXPECT_EQ(on_disk().clips.find("a.mp4")->pois, std::vector<double>{2.0});
}

TEST(SidecarStore, TwoProcessesEditingDifferentClipsLoseNothing) {
  TempDir dir;
  const auto path = dir / "clips.json";
  {
    SidecarStore seed(path);
    seed.ensure_clip("a.mp4");
    seed.ensure_clip("b.mp4");
    seed.save();
  }
  // Each helper edits its own clip 100 times through its own store and
  // checks before every edit that its earlier edits are all in the file.
  constexpr int kEdits = 100;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<skarvel::RunResult> results(2);
  std::vector<std::thread> editors;
  for (int i = 0; i < 2; ++i) {
    // run waits for its helper to end, so each helper needs a thread of its own for the two to
    // edit at the same time.
    editors.emplace_back([&, i] {
      results[i] = skarvel::run({SKARVEL_TEST_HELPER, "edit-loop", path.string(),
                                 i == 0 ? "a.mp4" : "b.mp4", std::to_string(kEdits)});
    });
  }
  for (auto& t : editors) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> all;
  for (int i = 1; i <= kEdits; ++i) all.push_back(i);
  const Project p = SidecarStore(path).snapshot();
  // The clicks must be 1 to 100 in order for both clips; a save that overwrote the other process's
  // edit would leave a gap.
  EXPECT_EQ(p.clips.find("a.mp4")->clicks, all);
  EXPECT_EQ(p.clips.find("b.mp4")->clicks, all);
}

}  // namespace
