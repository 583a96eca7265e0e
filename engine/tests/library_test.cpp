/*
 * Checks how game folders on disk turn into the records of a library, using real files in
 * temporary folders. The lower layers come first: which files count as clips, how broken JSON is
 * read, and where the library lives. The folder tests then build a game, read it back through
 * game_info and compare the record, while the last one runs scan_games over a whole library.
 * Expected dates that come from a folder's modification time go through the same local time
 * conversion as the code under test, so they hold in any time zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "skarvel/json_util.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"
#include "skarvel/library.h"
#include "skarvel/source_clip.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::GameRecord;
using skarvel::test::TempDir;
using skarvel::test::write_text;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before set_env runs, because the text getenv points to may change or
    // vanish once the environment is modified.
    if (const char* old = std::getenv(name)) old_ = old;
    skarvel::test::set_env(name, value);
  }
  // A variable that was absent is unset again rather than left as an empty string, so later tests
  // see the environment they started with.
  ~ScopedEnv() {
    skarvel::test::set_env(name_, old_ ? old_->c_str() : nullptr);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  // No value means the variable was absent, which differs from present but empty.
  std::optional<std::string> old_;
};

// Adding a file to a folder renews the folder's own time, so for a folder this must come after the
// last write into it.
void set_mtime(const fs::path& path, std::time_t when) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(when)));
}

// The result must fit in 32 bytes with its terminator, since strftime leaves the buffer
// unspecified otherwise. "%Y-%m-%d %H:%M" needs 17.
std::string local_text(std::time_t when, const char* format) {
  const std::tm tm = skarvel::local_time(when).value();
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

TEST(SourceClip, OnlyVisibleRegularVideoFilesCount) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  TempDir dir;
  // The suffix counts in any letter case, a leading dot hides a file, and only the last suffix
  // matters: g.mp4.txt is a text file, and plain "mp4" has no suffix at all.
  for (const char* name : {"a.mp4", "B.MOV", "c.m4v", "d.Mp4", ".e.mp4", ".e.mp4.part", "f.mkv",
                           "notes.txt", "g.mp4.txt", "mp4"})
    write_text(dir / name, "x");
  // The type test looks through links: a folder with a clip's name is refused, a link to a regular
  // file is accepted, and a link to nothing is refused.
  fs::create_directory(dir / "x.mp4");
  fs::create_symlink(dir / "a.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "missing.mp4", dir / "dangling.mp4");
  std::map<std::string, bool> seen;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    seen[entry.path().filename().string()] = skarvel::_is_source_clip(entry.path());
  const std::map<std::string, bool> expected = {
      {"a.mp4", true},        {"B.MOV", true},        {"c.m4v", true},     {"d.Mp4", true},
      {".e.mp4", false},      {".e.mp4.part", false}, {"f.mkv", false},    {"notes.txt", false},
      {"g.mp4.txt", false},   {"mp4", false},         {"x.mp4", false},    {"link.mp4", true},
      {"dangling.mp4", false}};
  EXPECT_EQ(seen, expected);
  // A path with no entry behind it gives false instead of an error.
  EXPECT_FALSE(skarvel::_is_source_clip(dir / "absent.mp4"));
}

TEST(JsonUtil, LenientReadsGiveEmptyObjects) {
  TempDir dir;
  // Three kinds of bad content: text that does not parse, valid JSON whose top level is no object,
  // and a lone Latin-1 byte that is not valid UTF-8.
  const std::pair<const char*, const char*> bad[] = {
      {"truncated", "{\"game\": {\"title\": \"x\""},
      {"array", "[1, 2]"},
      {"number", "5"},
      {"latin1", "{\"title\": \"caf\xe9\"}"},
      {"empty", ""},
  };
  for (const auto& [name, text] : bad) {
    write_text(dir / name, text);
    EXPECT_EQ(skarvel::read_json_object_lenient(dir / name), skarvel::OrderedJson::object()) << name;
  }
  // A missing file and a folder in place of a file are treated like bad content, so callers need
  // no check of their own before reading.
  EXPECT_EQ(skarvel::read_json_object_lenient(dir / "missing.json"), skarvel::OrderedJson::object());
  EXPECT_EQ(skarvel::read_json_object_lenient(dir.path()), skarvel::OrderedJson::object());

  // "z" stands before "a" so that a sorting JSON type would fail the dump below. object_member
  // hands out a member only if it is an object; the array under "game" and the absent key both
  // give {}.
  write_text(dir / "ok.json", "{\"z\": 1, \"a\": {\"b\": 2}, \"game\": [1], \"t\": \"\xc3\xa9\"}");
  const auto ok = skarvel::read_json_object_lenient(dir / "ok.json");
  EXPECT_EQ(ok.dump(), "{\"z\":1,\"a\":{\"b\":2},\"game\":[1],\"t\":\"\xc3\xa9\"}");  // order kept
  EXPECT_EQ(skarvel::object_member(ok, "a").dump(), "{\"b\":2}");
  EXPECT_EQ(skarvel::object_member(ok, "game"), skarvel::OrderedJson::object());
  EXPECT_EQ(skarvel::object_member(ok, "none"), skarvel::OrderedJson::object());
}

TEST(Library, DefaultLibraryRules) {
  const std::string home = skarvel::utf8_from_path(skarvel::home_dir());
  // With an empty home the paths built below would start at the root and prove nothing.
  ASSERT_FALSE(home.empty());
  {
    // An explicit path wins over the variable, and an empty one counts as not given.
    ScopedEnv env("SKARVEL_GAMES_DIR", "/env/games");
    EXPECT_EQ(skarvel::default_library("/explicit"), fs::path("/explicit"));
    EXPECT_EQ(skarvel::default_library("~/mine"), fs::path(home + "/mine"));
    EXPECT_EQ(skarvel::default_library(""), fs::path("/env/games"));
    EXPECT_EQ(skarvel::default_library(), fs::path("/env/games"));
  }
  {
    // The tilde is expanded in the variable's value too, not only in an explicit path.
    ScopedEnv env("SKARVEL_GAMES_DIR", "~");
    EXPECT_EQ(skarvel::default_library(), fs::path(home));
  }
  // Empty and unset must behave alike. The cast gives both list elements one type, without which
  // the loop's list could not be deduced.
  for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("SKARVEL_GAMES_DIR", unset);
    EXPECT_EQ(skarvel::default_library(std::nullopt), fs::path(home + "/skarvel_games"));
  }
  // A tilde that does not begin the path is an ordinary character.
  EXPECT_EQ(skarvel::expand_user("a/~b"), fs::path("a/~b"));
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty library
// folder of its own.
class LibraryScan : public ::testing::Test {
 protected:
  // Each clip holds 5 bytes, so a record's byte count is 5 times its clips. With clips = 0 the
  // folder stays empty.
  fs::path game(const std::string& name, int clips = 1) {
    const fs::path dir = lib_ / name;
    fs::create_directories(dir);
    for (int i = 0; i < clips; ++i) write_text(dir / ("clip_" + std::to_string(i) + ".mp4"), "12345");
    return dir;
  }
  TempDir lib_;
};

TEST_F(LibraryScan, StampedFolderWithoutFilesUsesFallbacks) {
  // With no JSON files the title falls back to the folder name and the date to the stamp in it.
  // Two clips of 5 bytes give 10, and the unknown expected count is null, not 0.
  const GameRecord r = skarvel::game_info(game("game_20260919_1800", 2));
  EXPECT_EQ(r.to_json().dump(),
            R"({"id":"game_20260919_1800","title":"game_20260919_1800","team":"","opponent":"",)"
            R"("venue":"","when":"2026-09-19 18:00","sort":"2026-09-1918:00","clips":2,)"
            R"("expected_clips":null,"bytes":10,"state":"ready","opened":false,"reel":false,)"
            R"("interrupted":false,"synced_at":"","device":""})");
  // A path ending in a separator has an empty filename(), yet it must still yield the same id.
  EXPECT_EQ(skarvel::game_info(lib_.path() / "game_20260919_1800" / ""), r);
}

TEST_F(LibraryScan, DateRules) {
#ifdef _WIN32
  GTEST_SKIP() << "mingw's std::filesystem sets no folder's time";
#endif
  const std::time_t stamp = 1758300000;  // some moment in September 2025
  struct Case {
    std::string folder;
    std::string game_json;  // empty: none
    std::string when;       // "mtime": the folder's modification time
  };
  // A stamp needs a prefix, eight digits and four digits, with an optional number after them; six
  // time digits or a bare trailing underscore send the date to the folder's time. A readable
  // start_iso beats the stamp and keeps its own clock time: 18:05:41+02:00 gives 18:05 in any
  // zone. A start_iso in another format or type falls back to the stamp, whose digits are not
  // checked for range.
  const Case cases[] = {
      {"g_20260919_1800_2", "", "2026-09-19 18:00"},
      {"g_20260919_180502", "", "mtime"},
      {"m_20260919_1800_17", "", "2026-09-19 18:00"},
      {"n_20260919_1800_", "", "mtime"},
      {"20260919_1800", "", "mtime"},
      {"o_2026o919_1800", "", "mtime"},
      {"plain", "", "mtime"},
      {"h_20250101_0900", R"({"game": {"start_iso": "2026-09-19T18:05:41+02:00"}})", "2026-09-19 18:05"},
      {"i_20250101_0900", R"({"game": {"start_iso": "19/09/2026 18:05"}})", "2025-01-01 09:00"},
      {"j_20250101_0900", R"({"game": {"start_iso": 20260919}})", "2025-01-01 09:00"},
      {"k_99999999_9999", "", "9999-99-99 99:99"},
  };
  for (const auto& c : cases) {
    const fs::path dir = game(c.folder);
    if (!c.game_json.empty()) write_text(dir / "game.json", c.game_json);
    // Set last, because writing the clips and game.json renews the folder's time.
    set_mtime(dir, stamp);
    const GameRecord r = skarvel::game_info(dir);
    const std::string when = c.when == "mtime" ? local_text(stamp, "%Y-%m-%d %H:%M") : c.when;
    EXPECT_EQ(r.when, when) << c.folder;
    // The sort key is the date and the time without the space between them: "2026-09-19 18:00"
    // becomes "2026-09-1918:00".
    EXPECT_EQ(r.sort, when.substr(0, 10) + when.substr(11)) << c.folder;
  }
}

TEST_F(LibraryScan, StatesTitlesAndSyncFields) {
  struct Case {
    std::string folder;
    int clips;
    std::string sync_json;
    std::string game_json;
    std::string clips_json;
    std::string state;
    std::string title;
  };
  // The title is the first non-empty string among the game's title, the default game name in
  // clips.json and the folder name. Only the exact state "partial" gives "incomplete", and a
  // folder without clips is "empty" even after a complete sync. Truncated files act as if they
  // were absent.
  const Case cases[] = {
      {"partial", 2, R"({"state": "partial"})", "", "", "incomplete", "partial"},
      {"complete_empty", 0, R"({"state": "complete"})", "", "", "empty", "complete_empty"},
      {"capital", 1, R"({"state": "Partial"})", "", "", "ready", "capital"},
      {"titled", 1, "", R"({"game": {"title": "Final"}})", R"({"defaults": {"game_name": "N"}})",
       "ready", "Final"},
      {"named", 1, "", R"({"game": {"title": ""}})", R"({"defaults": {"game_name": "Cup \u00e9"}})",
       "ready", "Cup \u00e9"},
      {"unnamed", 1, "", R"({"game": {"title": null}})", R"({"defaults": {"game_name": ""}})", "ready",
       "unnamed"},
      {"truncated", 1, R"({"state": "partial")", R"({"game": {"title": "X")", "{", "ready",
       "truncated"},
      {"game_not_object", 1, "", R"({"game": "Final"})", "", "ready", "game_not_object"},
  };
  for (const auto& c : cases) {
    const fs::path dir = game(c.folder, c.clips);
    // An empty text means the file is not created, so these rows also cover missing files.
    if (!c.sync_json.empty()) write_text(dir / ".sync.json", c.sync_json);
    if (!c.game_json.empty()) write_text(dir / "game.json", c.game_json);
    if (!c.clips_json.empty()) write_text(dir / "clips.json", c.clips_json);
    const GameRecord r = skarvel::game_info(dir);
    EXPECT_EQ(r.state, c.state) << c.folder;
    EXPECT_EQ(r.title, c.title) << c.folder;
  }

  const fs::path dir = game("synced", 1);
  // A venue that is not a string reads as empty, and the unknown key does no harm.
  write_text(dir / "game.json",
             R"({"game": {"team": "Lions", "opponent": "Tigers", "venue": 0, "extra": 1}})");
  // The device is shown by its label rather than its serial, and the number 1 counts as true for
  // interrupted.
  write_text(dir / ".sync.json",
             R"({"version": 1, "state": "complete", "synced_at": "2026-09-19T20:00:00+02:00",
                 "device": {"serial": "drive", "label": "Google Drive"}, "expected_clips": 3,
                 "seen": {}, "interrupted": 1})");
  const GameRecord r = skarvel::game_info(dir);
  EXPECT_EQ(r.team, "Lions");
  EXPECT_EQ(r.opponent, "Tigers");
  EXPECT_EQ(r.venue, "");
  EXPECT_EQ(r.expected_clips, 3);
  EXPECT_EQ(r.synced_at, "2026-09-19T20:00:00+02:00");
  EXPECT_EQ(r.device, "Google Drive");
  EXPECT_TRUE(r.interrupted);
}

TEST_F(LibraryScan, ClipsBytesReelAndOpened) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  const fs::path dir = game("g", 0);
  write_text(dir / "A.MP4", "1234");
  write_text(dir / "b.mov", "123456");
  write_text(dir / ".A.mp4.part", "123");
  write_text(dir / "notes.txt", "123");
  fs::create_directory(dir / "x.mp4");
  fs::create_symlink(dir / "A.MP4", dir / "c.m4v");
  GameRecord r = skarvel::game_info(dir);
  // A.MP4, b.mov and the link count; the partial file, the text file and the folder do not. The
  // link adds the size of its target: 4 + 6 + 4 = 14 bytes.
  EXPECT_EQ(r.clips, 3);
  EXPECT_EQ(r.bytes, 14);
  EXPECT_FALSE(r.reel);
  EXPECT_FALSE(r.opened);

  fs::create_directories(dir / ".output" / "scenes");
  // A trimmed scene under .output is not a finished reel, so reel must stay false here.
  write_text(dir / ".output" / "scenes" / "scene01_a.mp4", "x");
  fs::create_directory(dir / ".cache");
  r = skarvel::game_info(dir);
  EXPECT_FALSE(r.reel);
  EXPECT_TRUE(r.opened);

  write_text(dir / ".output" / "Final" / "Final_master.mp4", "x");
  EXPECT_TRUE(skarvel::game_info(dir).reel);
  // The named reel goes first, so that the next check rests on .output/output.mp4 alone.
  fs::remove_all(dir / ".output" / "Final");
  write_text(dir / ".output" / "output.mp4", "x");
  EXPECT_TRUE(skarvel::game_info(dir).reel);
}

TEST_F(LibraryScan, ListsGameFoldersNewestFirstAndWritesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  game("a_20260101_1000");
  game("b_20260101_1000");
  game("c_20270101_1000");
  game("z_20250101_1000");
  // The hidden folder and the plain file below carry the latest stamps, so either would head the
  // list if it were let in.
  game(".hidden_20300101_1000");
  write_text(lib_ / "file_20300101_1000", "x");
  TempDir outside;
  fs::create_directories(outside / "linked_20280101_1000");
  // A link to a folder outside the library counts as a game and is sorted by the stamp in its own
  // name.
  fs::create_symlink(outside / "linked_20280101_1000", lib_ / "linked_20280101_1000");
  write_text(lib_ / "b_20260101_1000" / "game.json", R"({"game": {"title": "B"}})");
  write_text(lib_ / "b_20260101_1000" / ".sync.json", R"({"state": "partial"})");

  // Every file and folder of the library with its modification time.
  const auto listing = [&] {
    std::map<std::string, fs::file_time_type> out;
    // The iterator does not descend into linked folders, and last_write_time would follow a link,
    // so a link is listed with a fixed time.
    for (const auto& e : fs::recursive_directory_iterator(lib_.path()))
      out[e.path().string()] = fs::symlink_status(e.path()).type() == fs::file_type::symlink
                                   ? fs::file_time_type{}
                                   : fs::last_write_time(e.path());
    return out;
  };
  const auto before = listing();

  std::vector<std::string> ids;
  // Scanning three times shows that the order is stable and gives a repeated scan the chance to
  // leave something behind.
  for (int i = 0; i < 3; ++i) {
    ids.clear();
    for (const auto& g : skarvel::scan_games(lib_.path())) ids.push_back(g.id);
  }
  // a and b share one stamp, and b comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"linked_20280101_1000", "c_20270101_1000", "b_20260101_1000",
                                           "a_20260101_1000", "z_20250101_1000"}));
  EXPECT_EQ(listing(), before);
  for (const auto& g : skarvel::scan_games(lib_.path())) {
    // For the linked game this looks through the link into the outside folder, which the listing
    // above does not cover.
    EXPECT_FALSE(fs::exists(lib_ / g.id / ".cache")) << g.id;
    EXPECT_FALSE(fs::exists(lib_ / g.id / ".proxy")) << g.id;
  }

  // A library path that is missing or is no folder gives an empty list rather than an error.
  EXPECT_TRUE(skarvel::scan_games(lib_ / "missing").empty());
  EXPECT_TRUE(skarvel::scan_games(lib_ / "file_20300101_1000").empty());
}

}  // namespace
