/*
 * Covers how a game's cover picture is chosen, named and cached. cover_frame picks a clip and a
 * time from clips.json or falls back to the videos in the folder, cover_cache_path turns such a
 * choice into a file name, and cached_cover returns the picture under that name, making it when
 * needed. The selection test uses one-byte files, while the caching test needs ffmpeg and a real
 * clip and also checks that the game folder is left unchanged.
 */
#include "skarvel/game_cover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "skarvel/errors.h"
#include "skarvel/platform/places.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(GameCover, ChoosesTheFirstPoiOfTheFirstEnabledClip) {
  struct Case {
    const char* name;
    const char* clips_json;
    std::vector<std::string> files;
    std::optional<CoverFrame> want;
  };
  const std::vector<std::string> ab{"a.mp4", "b.mp4"};
  // In the second row the only clip with POIs is disabled, so the fallback applies: Z.MOV comes
  // before b.mp4 because upper-case letters sort first, and .a.mp4.part does not count as a video.
  // In the third row the entries "x" and null are dropped and 2.0 is kept. In the last row x.mp4
  // is a folder, since the file written is x.mp4/y, and so it is no candidate.
  const Case cases[] = {
      {"first clip by order with a POI, earliest POI",
       R"({"clips": [{"filename": "b.mp4", "order": 2, "pois": [8.0, 3.5]},
                     {"filename": "a.mp4", "order": 1, "pois": []}]})",
       ab, CoverFrame{"b.mp4", 3.5}},
      {"disabled: first video by name at 1 s",
       R"({"clips": [{"filename": "b.mp4", "order": 2, "pois": [8.0, 3.5], "enabled": false},
                     {"filename": "a.mp4", "order": 1, "pois": []}]})",
       {"b.mp4", "Z.MOV", "c.m4v", ".a.mp4.part", "notes.txt"}, CoverFrame{"Z.MOV", 1.0}},
      {"folder part and missing file skipped",
       R"({"clips": [{"filename": "sub/a.mp4", "order": 1, "pois": [1.0]},
                     {"filename": "gone.mp4", "order": 2, "pois": [1.0]},
                     {"filename": "b.mp4", "order": 3, "pois": [2.0, "x", null]}]})",
       {"sub/a.mp4", "b.mp4"}, CoverFrame{"b.mp4", 2.0}},
      {"order absent or null counts as 0, stable",
       R"({"clips": [{"filename": "b.mp4", "order": 1, "pois": [4.0]},
                     {"filename": "a.mp4", "order": null, "pois": [6.0]}]})",
       ab, CoverFrame{"a.mp4", 6.0}},
      {"malformed clips.json falls back", "{not json", ab, CoverFrame{"a.mp4", 1.0}},
      {"no video: no cover", R"({"clips": 3})", {"notes.txt", "x.mp4/y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir game;
    write_text(game / "clips.json", c.clips_json);
    // One byte of text is enough, because the choice goes by names and never decodes a clip.
    for (const std::string& file : c.files) write_text(game / file, "x");
    EXPECT_EQ(cover_frame(game.path()), c.want) << c.name;
  }
  // A missing folder means no cover, not an exception.
  EXPECT_EQ(cover_frame("/nonexistent/game"), std::nullopt);
}

TEST(GameCover, CachePathNamesClipSizeAndTime) {
  struct Case {
    const char* clip;
    std::int64_t bytes;
    double t;
    const char* name;
  };
  // The byte count is part of the name, so a clip replaced by one of another size gets a new
  // cover. Only the last extension is dropped: rally.2.MOV becomes rally.2. The value 0.125 is
  // exact in binary and must give 0.13, where rounding halves to even would give 0.12; 2.675 is
  // stored slightly below the half and gives 2.67.
  const Case cases[] = {
      {"b.mp4", 51234, 0.75, "b_51234_0.75.jpg"},
      {"rally.2.MOV", 7, 3.0, "rally.2_7_3.00.jpg"},
      {"a.mp4", 1, 0.125, "a_1_0.13.jpg"},  // an exact half rounds up
      {"a.mp4", 1, 2.675, "a_1_2.67.jpg"},  // just below the half
      {"a.mp4", 1, 12.3456, "a_1_12.35.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cover_cache_path("/cache", "game_1", c.clip, c.bytes, c.t),
              fs::path("/cache/game_1") / c.name);
  }
}

// Sets an environment variable for the object's lifetime (unset: nullptr).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because getenv's pointer may not survive it. An
    // empty old value and an unset one stay distinct: old_ has no value only in the second case.
    if (const char* old = std::getenv(name)) old_ = old;
    test::set_env(name, value);
  }
  ~EnvVar() { test::set_env(name_, old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, perhaps after a later change.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GameCover, CacheFolderFollowsXdgElseHome) {
#ifdef _WIN32
  // The system's cache folder (its own rules are the platform tests').
  EXPECT_EQ(cover_cache_dir(), skarvel::cache_base_dir() / "skarvel" / "game-cards");
  return;
#endif
  EnvVar home("HOME", "/home/someone");
  {
    EnvVar xdg("XDG_CACHE_HOME", "/var/cache/me");
    EXPECT_EQ(cover_cache_dir(), fs::path("/var/cache/me/skarvel/game-cards"));
  }
  // The cast is needed because a bare nullptr has its own type, and the list's element type could
  // then not be deduced.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
    EnvVar xdg("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(cover_cache_dir(), fs::path("/home/someone/.cache/skarvel/game-cards"));
  }
}

TEST(GameCover, MakesTheCoverOnceIntoTheCacheOnly) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path game = tmp / "game";
  test::copy_clip({}, game / "a.mp4");
  write_text(game / "clips.json", R"({"clips": [{"filename": "a.mp4", "pois": [1.5]}]})");
  const auto before = test::tree_snapshot(game);
  const fs::path cache = tmp / "cache";

  const auto cover = cached_cover(cache, game, "game", 160);
  ASSERT_TRUE(cover);
  // The POI at 1.5 s sets the time and the clip on disk the size, so the name has the form
  // a_<bytes>_1.50.jpg.
  EXPECT_EQ(*cover, cover_cache_path(cache, "game", "a.mp4",
                                     static_cast<std::int64_t>(fs::file_size(game / "a.mp4")), 1.5));
  std::ifstream in(*cover, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  EXPECT_EQ(static_cast<unsigned char>(magic[0]), 0xFF);  // a JPEG
  EXPECT_EQ(static_cast<unsigned char>(magic[1]), 0xD8);
  // A single entry means that no temporary was left beside the cover.
  EXPECT_EQ(std::distance(fs::directory_iterator(cover->parent_path()), fs::directory_iterator()), 1);

  const auto made = fs::last_write_time(*cover);
  EXPECT_EQ(cached_cover(cache, game, "game", 160), cover);
  EXPECT_EQ(fs::last_write_time(*cover), made);  // kept, not made again
  EXPECT_EQ(test::tree_snapshot(game), before);

  fs::create_directories(tmp / "empty");
  EXPECT_EQ(cached_cover(cache, tmp / "empty", "empty"), std::nullopt);
}

TEST(GameCover, FailingFfmpegLeavesNoPart) {
  TempDir tmp;
  test::write_not_a_video(tmp / "game" / "a.mp4");
  // The name makes a.mp4 a valid choice, so the failure comes only when a frame has to be read
  // from it.
  EXPECT_THROW(cached_cover(tmp / "cache", tmp / "game", "game"), ToolError);
  EXPECT_TRUE(fs::is_empty(tmp / "cache" / "game"));
}

}  // namespace
}  // namespace skarvel
