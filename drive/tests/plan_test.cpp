/*
 * Checks how a Drive game folder is compared with a local one and how the JSON files of a game are
 * combined and written. Remote listings are literals and local folders are temporary, so a test
 * sets up the disk first and then asks for a plan. plan_game yields what to fetch plus a map from
 * phone clip names to local ones; the merge tests take a map of the same form to match phone
 * entries with local clips. The remaining tests pin name checks, number reading and the exact text
 * written to disk.
 */
#include "skarvel/drive/plan.h"

#include <gtest/gtest.h>
#include <cctype>

#include "test_support.h"

namespace skarvel::drive {
namespace {

using skarvel::test::read_text;
using skarvel::test::TempDir;
using skarvel::test::write_text;

// A name must work as one path segment: blank names, dot names, separators, a colon and control
// characters are refused. The check reaches past ASCII, since the bytes c2 85 are the UTF-8 form
// of the control character U+0085.
TEST(SafeName, RefusesAnythingThatIsNotOnePlainSegment) {
  for (const std::string bad : {"", "   ", ".", "..", ".hidden", "a/b", "..\\x", "c:d", "tab\there", "nl\n",
                                "del\x7f", "c1\xc2\x85x"}) {
    EXPECT_EQ(safe_name(bad), std::nullopt) << bad;
  }
  // A leading space and non-ASCII letters are accepted and come back unchanged, so the result
  // still equals the name on Drive.
  for (const std::string good : {"game_20260919_1800", " spaced", "Ö-game", "a.b"}) {
    EXPECT_EQ(safe_name(good), good);
  }
#ifdef _WIN32
  EXPECT_EQ(safe_name(std::string(" spaced ")), std::nullopt);  // Windows would drop the trailing space
#else
  EXPECT_EQ(safe_name(std::string(" spaced ")), " spaced ");
#endif
  // JSON values that are not text give no name; the number 12 is not turned into "12".
  EXPECT_EQ(safe_name(Json(12)), std::nullopt);
  EXPECT_EQ(safe_name(Json(nullptr)), std::nullopt);
}

// Only the part after the last dot counts: "clip.mp4.part" ends in "part" and is no video, and a
// bare "mp4" has no extension.
TEST(VideoName, ByLastExtensionWithoutCase) {
  EXPECT_TRUE(is_video_name("clip.MP4"));
  EXPECT_TRUE(is_video_name("a.b.mov"));
  EXPECT_TRUE(is_video_name("x.m4v"));
  EXPECT_FALSE(is_video_name("mp4"));
  EXPECT_FALSE(is_video_name("clip.mp4.part"));
  EXPECT_FALSE(is_video_name("clip.mkv"));
}

// In game "G" the remote "G_R.mp4" stands for the local "R.mp4" once the "G_" prefix is dropped.
// Equal sizes, 100 and 100, prove the match and record the rename. With 99, or with no size from
// Drive, the clip is fetched and no rename is recorded.
TEST(PlanGame, RenamedClipIsNotFetchedAgainWhenSizesMatch) {
  TempDir dir;
  write_text(dir / "R.mp4", std::string(100, 'r'));
  struct Case {
    std::optional<std::int64_t> drive_size;
    bool downloaded;
  };
  for (const Case& c : {Case{100, false}, Case{99, true}, Case{std::nullopt, true}}) {
    const GamePlan plan = plan_game("G", {{"1", "G_R.mp4", c.drive_size}}, dir.path());
    // The expected count covers the clips of the game on Drive, whether or not they must be
    // fetched.
    EXPECT_EQ(plan.expected_clips, 1);
    EXPECT_EQ(plan.clips.size(), c.downloaded ? 1u : 0u);
    const RenameMap expected = c.downloaded ? RenameMap{} : RenameMap{{"G_R.mp4", "R.mp4"}};
    EXPECT_EQ(plan.renamed, expected);
  }
}

TEST(PlanGame, SortsClipsAndKeepsLocalFiles) {
  TempDir dir;
  write_text(dir / "game.json", "{}");
  write_text(dir / "b.mp4", "b");
  write_text(dir / "notes.txt", "n");
  // The listing is out of order on purpose, c before a, so that the sorted result shows below.
  // b.mp4 and notes.txt already exist locally and drop out of the plan.
  const std::vector<RemoteFile> files{{"1", "c.mp4", 1}, {"2", "game.json", 2}, {"3", "a.MOV", 1},
                                      {"4", "clips.json", 5}, {"5", "b.mp4", 1}, {"6", "notes.txt", 1},
                                      {"7", "extra.bin", 3},
                                      // Names of the sync's own files are never downloaded.
                                      {"8", "clips.json.bak", 3}, {"9", "clips.json.tmp", 3},
                                      {"10", "c.mp4.part", 3}};
  const GamePlan plan = plan_game("G", files, dir.path());
  ASSERT_EQ(plan.clips.size(), 2u);
  EXPECT_EQ(plan.clips[0].name, "a.MOV");
  EXPECT_EQ(plan.clips[1].name, "c.mp4");
  // Counts a.MOV, b.mp4 and c.mp4, although only two of them are downloaded.
  EXPECT_EQ(plan.expected_clips, 3);
  EXPECT_FALSE(plan.manifest);  // a local game.json is never replaced
  ASSERT_TRUE(plan.sidecar);    // the phone's clips.json is always merged
  ASSERT_EQ(plan.others.size(), 1u);
  EXPECT_EQ(plan.others[0].name, "extra.bin");
  EXPECT_TRUE(plan.downloads_new_files(dir.path()));

  // Only the sidecar left, with no local clips.json: still new files.
  const GamePlan sidecar_only = plan_game("G", {{"4", "clips.json", 5}}, dir.path());
  EXPECT_FALSE(sidecar_only.empty());
  EXPECT_TRUE(sidecar_only.downloads_new_files(dir.path()));
  write_text(dir / "clips.json", "{}");
  // The same plan gives a different answer after the write, because the folder is looked at when
  // the call is made, not when the plan was built.
  EXPECT_FALSE(sidecar_only.downloads_new_files(dir.path()));

  // A Drive folder holding only a game.json that exists locally: nothing to do.
  EXPECT_TRUE(plan_game("G", {{"2", "game.json", 2}}, dir.path()).empty());
}

// Text is read as a decimal number with surrounding spaces allowed. Hex text, which strtod would
// accept, is refused, and true does not count as 1.
TEST(Num, ReadsNumbersAndNumericText) {
  EXPECT_EQ(_num(Json(3)), 3.0);
  EXPECT_EQ(_num(Json(2.5)), 2.5);
  EXPECT_EQ(_num(Json(" 4 ")), 4.0);
  EXPECT_EQ(_num(Json("1e1")), 10.0);
  EXPECT_EQ(_num(Json(true)), std::nullopt);
  EXPECT_EQ(_num(Json("x")), std::nullopt);
  EXPECT_EQ(_num(Json("0x10")), std::nullopt);
  EXPECT_EQ(_num(Json::array()), std::nullopt);
}

// One merge: two JSON texts, the map from phone names to local names, and the wanted document.
struct MergeCase {
  const char* what;
  const char* local;
  const char* phone;
  RenameMap renamed;
  const char* expected;  // nullptr: nothing to write
};

TEST(MergeClipsJson, LocalAlwaysWins) {
  // New clips are numbered from the highest local order: with 3 and 1 present, c gets 4 and d gets
  // 5, while b is already local, so its phone order 9 and its POIs are ignored. In the mixed case
  // the text "6" counts as 6, so the new clip gets 7.
  const std::vector<MergeCase> cases = {
      {"new phone clips go after the highest local order",
       R"({"version":2,"clips":[{"filename":"a","order":3,"pois":[1.0]},{"filename":"b","order":1}]})",
       R"({"clips":[{"filename":"b","order":9,"pois":[7.0]},{"filename":"c","pois":[2.0],"x":1},{"filename":"d"}]})",
       {},
       R"({"version":2,"clips":[{"filename":"a","order":3,"pois":[1.0]},{"filename":"b","order":1},
           {"filename":"c","pois":[2.0],"x":1,"order":4},{"filename":"d","order":5}]})"},
      {"a renamed phone clip maps onto the local one", R"({"clips":[{"filename":"R.mp4","order":1}]})",
       R"({"clips":[{"filename":"G_R.mp4","pois":[5.0]}]})", {{"G_R.mp4", "R.mp4"}}, nullptr},
      {"two phone entries mapping to one name add one clip", R"({"clips":[]})",
       R"({"clips":[{"filename":"G_R.mp4","pois":[1.0]},{"filename":"R.mp4","pois":[2.0]}]})",
       {{"G_R.mp4", "R.mp4"}}, R"({"clips":[{"filename":"R.mp4","pois":[1.0],"order":1}]})"},
      {"the phone's game name fills an empty local one",
       R"({"defaults":{"x2":8.0,"game_name":""},"clips":[]})",
       R"({"defaults":{"x2":1.0,"game_name":"Höfn vs Vík"},"clips":[]})", {},
       R"({"defaults":{"x2":8.0,"game_name":"Höfn vs Vík"},"clips":[]})"},
      {"missing local defaults get an object", R"({"clips":[]})", R"({"defaults":{"game_name":"G"},"clips":[]})",
       {}, R"({"clips":[],"defaults":{"game_name":"G"}})"},
      {"a local game name is never replaced", R"({"defaults":{"game_name":"Mine"},"clips":[]})",
       R"({"defaults":{"game_name":"Phone"},"clips":[]})", {}, nullptr},
      {"orders as text, booleans and fractions", 
       R"({"clips":[{"filename":"a","order":"6"},{"filename":"b","order":true},{"filename":"c","order":2.7},7]})",
       R"({"clips":[{"filename":"n"}]})", {},
       R"({"clips":[{"filename":"a","order":"6"},{"filename":"b","order":true},{"filename":"c","order":2.7},7,
           {"filename":"n","order":7}]})"},
      {"unusable phone entries are skipped", R"({"clips":[{"filename":"a","order":1}]})",
       R"({"clips":[{"filename":""},{"filename":3},"x",{"pois":[]},{"filename":"a","pois":[9.0]}]})", {}, nullptr},
      {"phone clips missing", R"({"clips":[]})", R"({"defaults":{"game_name":"G"}})", {}, nullptr},
      {"phone clips not a list", R"({"clips":[]})", R"({"clips":{"a":{}}})", {}, nullptr},
      {"local clips not a list", R"({"clips":null})", R"({"clips":[{"filename":"a"}]})", {}, nullptr},
      {"local document not an object", R"([])", R"({"clips":[{"filename":"a"}]})", {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto merged = merge_clips_json(Json::parse(c.local), Json::parse(c.phone), c.renamed);
    if (c.expected == nullptr) {
      // The message after << is evaluated only when the check fails, so merged holds a value
      // whenever it is dereferenced here.
      EXPECT_FALSE(merged) << c.what << ": " << merged->dump();
    } else {
      ASSERT_TRUE(merged) << c.what;
      // Parsing and dumping the expected text removes its line breaks and spacing but keeps member
      // order, so the place where a new member is added is checked too.
      EXPECT_EQ(merged->dump(), Json::parse(c.expected).dump()) << c.what;
    }
  }
}

// Names outside the map, entries that are not objects and entries without a filename pass through
// untouched, and an empty map returns an equal document.
TEST(WithFilenames, MapsOnlyKnownNames) {
  const Json doc = Json::parse(R"({"clips":[{"filename":"G_a.mp4","pois":[1]},{"filename":"b.mp4"},5,{}]})");
  const Json mapped = with_filenames(doc, {{"G_a.mp4", "a.mp4"}});
  EXPECT_EQ(mapped.dump(), R"({"clips":[{"filename":"a.mp4","pois":[1]},{"filename":"b.mp4"},5,{}]})");
  EXPECT_EQ(with_filenames(doc, {}), doc);
}

TEST(WriteSyncState, WritesTheTableAndCarriesOnlyThePhoneMember) {
  TempDir dir;
  // Besides the phone, the earlier state holds an unknown member and a filled "seen", to show that
  // neither is carried over.
  const Json previous = Json::parse(R"({"state":"complete","phone":{"serial":"P1","label":"Pixel"},"interrupted":true,
                                       "seen":{"a":1}})");
  write_sync_state(dir.path(), "partial", 3, previous);
  const std::string text = read_text(dir / ".sync.json");
  const Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Members are compared in file order, so moving one in the writer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "state", "synced_at", "device", "expected_clips", "seen",
                                            "phone"}));
  EXPECT_EQ(doc["state"], "partial");
  EXPECT_EQ(doc["expected_clips"], 3);
  EXPECT_EQ(doc["seen"], Json::object());
  EXPECT_EQ(doc["device"].dump(), R"({"serial":"drive","label":"Google Drive"})");
  EXPECT_EQ(doc["phone"]["label"], "Pixel");
  // Checked on the raw text, since parsing would hide the two-space indent.
  EXPECT_NE(text.find("\n  \"version\": 1,\n"), std::string::npos);
  // Local time with its offset: 2026-09-19T18:05:02+02:00.
  const std::string synced_at = doc["synced_at"].get<std::string>();
  // In this pattern d stands for a digit, + for either sign, as zones west of UTC have a minus,
  // and other characters for themselves.
  const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
  // Must stop the test on a mismatch, as the loop indexes synced_at by the length of shape.
  ASSERT_EQ(synced_at.size(), shape.size()) << synced_at;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      // The cast matters because isdigit is undefined for negative char values.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(synced_at[i]))) << synced_at;
    } else if (shape[i] == '+') {
      EXPECT_TRUE(synced_at[i] == '+' || synced_at[i] == '-') << synced_at;
    } else {
      EXPECT_EQ(synced_at[i], shape[i]) << synced_at;
    }
  }
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(fs::exists(dir / ".sync.json.tmp"));

  // A phone member that is not an object is dropped instead of being copied on.
  write_sync_state(dir.path(), "complete", 0, Json::parse(R"({"phone":"not an object"})"));
  EXPECT_FALSE(Json::parse(read_text(dir / ".sync.json")).contains("phone"));
}

TEST(SyncJsonText, KeepsNonAsciiRaw) {
  EXPECT_EQ(sync_json_text(Json{{"game_name", "Höfn"}}), "{\n  \"game_name\": \"Höfn\"\n}");
}

}  // namespace
}  // namespace skarvel::drive
