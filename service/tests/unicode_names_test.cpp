// Games and clips named beyond ASCII, end to end through the real loopback
// server: listed, played, rendered and downloaded by their UTF-8 names.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "game_fixture.h"
#include "held_job.h"
#include "library_app.h"
#include "running_server.h"
#include "skarvel/jobs.h"
#include "skarvel/platform/names.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every byte outside the unreserved set percent-encoded, as a browser sends
// a name in a path.
std::string encoded(const std::string& name) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not valid for isalnum, and its shift would give
  // a negative index into HEX. For "é", the bytes C3 A9 become "%C3%A9", with C3 split into 12 and
  // 3.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

struct NamedGame {
  const char* game;
  const char* clip;
};

// Together the names hold UTF-8 characters of two, three and four bytes, and the thumb with its
// skin tone is two code points shown as one. Their spaces need encoding as well.
const NamedGame NAMED_GAMES[] = {
    {"Café Ærøskøbing – finale", "Rallye nº 1 élan.mp4"},
    {"東京の試合 第二セット", "ラリー 三.mp4"},
    {"Final 🏐🔥", "Ace 🎯 👍🏽.mp4"},
};

TEST(UnicodeNames, AGameAndItsClipAreListedPlayedRenderedAndDownloaded) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir tmp;
  const fs::path root = tmp.path() / "library";
  for (const auto& named : NAMED_GAMES) {
    // One POI and a window of 1.0-2.0 s: the download is a cut, not the file.
    const Json clips = {{"version", 2},
                        {"clips", {{{"filename", named.clip}, {"pois", {1.5}}, {"order", 1},
                                    {"x2", 0.5}, {"y2", 0.5}}}}};
    // path_from_utf8 is used since a plain narrow string would be read in the local code page on
    // Windows.
    test::make_game(root / path_from_utf8(named.game), {}, clips.dump());
    test::copy_clip(test::ClipSpec{}, root / path_from_utf8(named.game) / path_from_utf8(named.clip));
  }
  test::make_static(tmp.path() / "static");
  auto app = create_library_app(root, tmp.path() / "static", tmp.path() / "covers");
  test::RunningServer server(app);
  auto cli = server.client();

  const Json games = Json::parse(cli.get("/library/api/games")->body)["games"];
  for (const auto& named : NAMED_GAMES) {
    SCOPED_TRACE(named.game);
    const bool listed = std::any_of(games.begin(), games.end(), [&](const Json& g) { return g["id"] == named.game; });
    EXPECT_TRUE(listed) << games.dump();

    // The clip requests below name no game, so the one opened here decides which clips they see;
    // it must be opened before them in each round.
    auto res = cli.post("/library/api/open", Json({{"game", named.game}}).dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;

    const Json listing = Json::parse(cli.get("/api/clips")->body);
    // Must hold before the indexing below, as reading a missing element of a const array is
    // undefined.
    ASSERT_EQ(listing["clips"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["clips"][0]["filename"], named.clip);
    // A missing duration counts as 0.0 and fails. The clip must outlast 2.0 s for the window to
    // lie inside it.
    EXPECT_GT(listing["clips"][0].value("duration", 0.0), 2.0) << listing.dump();  // probed

    const std::string clip = encoded(named.clip);
    res = cli.get("/video/" + clip, {{"Range", "bytes=0-7"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    // An MP4 file opens with a four-byte box size followed by the type "ftyp", so bytes 0 to 7 are
    // just enough to recognise one.
    EXPECT_EQ(res->body.substr(4, 4), "ftyp");

    res = cli.get("/download/" + clip);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string stem = fs::path(named.clip).stem().string();
    // The header carries the name as percent-encoded UTF-8, with "_trim" put before the extension:
    // "ラリー 三.mp4" is offered as "ラリー 三_trim.mp4".
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename*=utf-8''" + encoded(stem + "_trim.mp4"));
    EXPECT_EQ(res->body.substr(4, 4), "ftyp");

    res = cli.post("/api/render/scene/" + clip, "", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The server runs inside this process, so the job can be looked up directly by the id from the
    // response.
    const JobPtr job = find_job(Json::parse(res->body)["id"]);
    ASSERT_TRUE(job);
    ASSERT_TRUE(test::wait_until_ended(job, std::chrono::seconds(120)));
    const Json record = job->to_dict();
    // A job that has ended may also have failed, so its status is checked before its output is
    // fetched.
    ASSERT_EQ(record["status"], "done") << record.dump();
    res = cli.get("/job-output/" + job->id(), {{"Range", "bytes=0-7"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body.substr(4, 4), "ftyp");
  }
}

}  // namespace
}  // namespace skarvel
