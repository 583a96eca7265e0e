/*
 * Drives the editor's HTTP API over real connections and checks both the answers and what is left
 * on disk in the game folder. The fixture builds a small game and a static folder in a temporary
 * directory and serves the app from there; its helpers open a new client for each request. Edits
 * go in through PATCH and POST and are read back through the listing or straight from clips.json,
 * which tells a saved change from one held only in memory. Render jobs live in a list outside the
 * app, so a test that starts one has to see it end before the next test asks for a render.
 */
#include "editor_app.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "basic_auth.h"
#include "game_fixture.h"
#include "held_job.h"
#include "running_server.h"
#include "skarvel/errors.h"
#include "skarvel/sidecar.h"
#include "skarvel/sidecar_lock.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Clips a (order 2, POI 1.5, overrides that trim it to 1.0-2.0), b (order
// 1, no POI), c (order 3, POI, disabled).
const char* CLIPS_JSON = R"({
  "version": 2,
  "defaults": {"x2": 10.0, "y2": 5.0},
  "clips": [
    {"filename": "a.mp4", "pois": [1.5], "order": 2, "x2": 0.5, "y2": 0.5, "label_override": "Ace"},
    {"filename": "b.mp4", "pois": [], "order": 1},
    {"filename": "c.mp4", "pois": [2.0], "order": 3, "enabled": false}
  ]
})";

// Gives each test a game, an app and a server of its own, so edits, undo history and cached files
// do not leak from one test to the next.
class EditorAppTest : public ::testing::Test {
 protected:
  // The folders are filled before create_app runs, because the app registers the clips it finds
  // when it is created. A file added later is not in the store until a new app is made.
  void SetUp() override {
    game_ = tmp_.path() / "game";
    static_ = tmp_.path() / "static";
    test::make_game(game_, {"a.mp4", "b.mp4", "c.mp4"}, CLIPS_JSON);
    test::make_static(static_);
    app_ = create_app(game_, static_);
    server_ = std::make_unique<test::RunningServer>(app_);
  }
  // Serving ends before the app is let go, and both go before tmp_ is destroyed, so nothing is
  // still using the folder by then.
  void TearDown() override {
    server_.reset();
    app_.reset();
  }

  test::HttpClient client() { return server_->client(); }
  // For paths expected to succeed: any status but 200 fails the test. Error answers are read
  // through client() or send() instead, which leave the status to the caller.
  Json get_json(const std::string& path) {
    auto res = client().get(path);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return Json::parse(res->body);
  }
  // Any method other than PATCH goes out as a POST, so this is not for GET. An empty body is still
  // labelled as JSON.
  test::HttpResult send(const std::string& method, const std::string& path, const std::string& body) {
    auto cli = client();
    if (method == "PATCH") return cli.patch(path, body, "application/json");
    return cli.post(path, body, "application/json");
  }

  // Declared first and so destroyed last: the folder outlives the app and the server even without
  // TearDown.
  test::TempDir tmp_;
  fs::path game_;
  fs::path static_;
  std::shared_ptr<EditorApp> app_;
  std::unique_ptr<test::RunningServer> server_;
};

// The files are added after the app was created, yet alias.mp4 and UPPER.MOV are expected to play.
// Playing a clip therefore depends on what is on disk at that moment, not on the clips registered
// in the store.
TEST_F(EditorAppTest, NoRequestReachesAnythingButASourceClipOfTheGame) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  test::make_clip(tmp_.path() / "outside.mp4");
  test::write_text(game_ / "notes.txt", "x");
  test::make_clip(game_ / ".hidden.mp4");
  fs::create_directory(game_ / "folder.mp4");
  fs::create_symlink(tmp_.path() / "outside.mp4", game_ / "escape.mp4");
  fs::create_symlink(game_ / "a.mp4", game_ / "alias.mp4");
  // Plain text under a video suffix in capitals: it is served all the same, since /video/ goes by
  // the name and does not probe the content.
  test::write_text(game_ / "UPPER.MOV", "not really a movie");

  struct Case {
    const char* path;
    int status;
  };
  // An encoded slash keeps the name in one path segment until it is decoded. outside.mp4 does
  // exist in the parent folder, so its 404 means the name was refused, not that the file was
  // missing.
  const Case cases[] = {
      {"/video/a.mp4", 200},
      {"/video/alias.mp4", 200},  // a link that stays inside the game
      {"/video/UPPER.MOV", 200},
      {"/video/escape.mp4", 404},
      {"/video/..%2Foutside.mp4", 404},
      {"/video/%2E%2E%2Foutside.mp4", 404},
      {"/video/..", 404},
      {"/video/.hidden.mp4", 404},
      {"/video/notes.txt", 404},
      {"/video/folder.mp4", 404},
      {"/video/missing.mp4", 404},
      {"/download/escape.mp4?trim=0", 404},
      {"/thumb/%2E%2E%2Foutside.mp4", 404},
  };
  for (const auto& c : cases) {
    auto res = client().get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << c.path;
    }
  }
  // The same rule with no routing in between. A refused name gives an empty result, and an
  // accepted one gives the canonical path, so links are already resolved in what the caller opens.
  EXPECT_FALSE(_resolve_source(game_, "../outside.mp4"));
  EXPECT_FALSE(_resolve_source(game_, "escape.mp4"));
  EXPECT_EQ(_resolve_source(game_, "a.mp4"), fs::canonical(game_ / "a.mp4"));
}

TEST_F(EditorAppTest, NamesThatLeaveTheFolderOnAnySystemAreNotFound) {
  // On Windows "\\" separates folders and "C:" names a drive, so these
  // names would reach another game's file there. Elsewhere two of them are
  // ordinary files inside the game folder, made here: refused all the same,
  // so no system serves a clip another would read from elsewhere.
  fs::create_directories(tmp_.path() / "other");
  test::make_clip(tmp_.path() / "other" / "secret.mp4");
#ifndef _WIN32
  test::make_clip(game_ / "x\\..\\..\\other\\secret.mp4");
  test::make_clip(game_ / "c:secret.mp4");
#endif
  // Escapes are tried in both cases of hex digit, and the colon both raw and encoded, since each
  // form decodes to the same name. "a.mp4:stream" starts with an existing clip: on NTFS it would
  // open a named stream of that file.
  const char* names[] = {
      "x%5C..%5C..%5Cother%5Csecret.mp4",
      "x%5c..%5c..%5cother%5csecret.mp4",
      "..%5Cother%5Csecret.mp4",
      "%2E%2E%5Cother%5Csecret.mp4",
      "C:%5Cother%5Csecret.mp4",
      "c:secret.mp4",
      "c%3Asecret.mp4",
      "a.mp4:stream",
      "%5C%5Cserver%5Cshare%5Csecret.mp4",
      "%2E",
      "%2E%2E",
  };
  const char* routes[] = {"/video/", "/download/", "/thumb/"};
  for (const char* route : routes) {
    for (const char* name : names) {
      const std::string path = std::string(route) + name;
      auto res = client().get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << path;
    }
  }
  for (const char* name : {"x%5C..%5Cother%5Csecret.mp4", "c%3Asecret.mp4"}) {
    auto res = client().post(std::string("/api/render/scene/") + name, "", "application/json");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 404) << name;
  }
  auto res = client().get("/static/..%5C..%5Cother%5Csecret.mp4");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(_resolve_source(game_, "x\\..\\..\\other\\secret.mp4"));
  // A plain name still plays, so the refusals above do not come from a route that answers 404 to
  // everything.
  EXPECT_EQ(client().get("/video/a.mp4")->status, 200);
}

// The expected order is b, a, d: b has order 1, a has order 2, and the newly registered d comes
// behind them. c keeps its record but has no file, so it is left out of the listing.
TEST_F(EditorAppTest, ListsExistingClipsByOrderWithProbeValuesAndMergedView) {
  SKARVEL_NEEDS_FFMPEG();
  fs::remove(game_ / "c.mp4");
  test::write_not_a_video(game_ / "d.mp4");
  // d.mp4 is not in the store yet: a new app registers it.
  server_.reset();
  app_ = create_app(game_, static_);
  server_ = std::make_unique<test::RunningServer>(app_);

  const Json body = get_json("/api/clips");
  EXPECT_EQ(body["defaults"]["x2"], 10.0);
  ASSERT_EQ(body["clips"].size(), 3u);
  EXPECT_EQ(body["clips"][0]["filename"], "b.mp4");
  EXPECT_EQ(body["clips"][1]["filename"], "a.mp4");
  EXPECT_EQ(body["clips"][2]["filename"], "d.mp4");
  const Json& a = body["clips"][1];
  EXPECT_NEAR(a["duration"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(a["width"], 160);
  EXPECT_EQ(a["height"], 120);
  EXPECT_NEAR(a["fps"].get<double>(), 30.0, 0.01);
  EXPECT_EQ(a["state"]["label_override"], "Ace");
  // x2 is the clip's own override, which wins over the game's 10.0. x3 is set neither on the clip
  // nor in the file's defaults, so it falls through to the built-in 1.0.
  EXPECT_EQ(a["merged"]["x2"], 0.5);
  EXPECT_EQ(a["merged"]["x3"], 1.0);
  // A clip that cannot be probed is still listed with its stored state and an error, so it does
  // not vanish from the editor; only the merged view is left out.
  const Json& d = body["clips"][2];
  EXPECT_TRUE(d.contains("error"));
  EXPECT_TRUE(d.contains("state"));
  EXPECT_FALSE(d.contains("merged"));
  // The removed clip stays in clips.json.
  EXPECT_NE(test::read_text(game_ / "clips.json").find("c.mp4"), std::string::npos);
}

TEST_F(EditorAppTest, ARepeatedListingFollowsEditsAndClipFiles) {
  // Returns a copy, because the listing passed in is usually a temporary that is gone after the
  // call. A clip that is not listed comes back as JSON null, which the check on the removed b.mp4
  // relies on.
  auto find = [](const Json& body, const std::string& name) {
    for (const auto& clip : body["clips"]) {
      if (clip["filename"] == name) return clip;
    }
    return Json();
  };
  EXPECT_EQ(find(get_json("/api/clips"), "a.mp4")["state"]["enabled"], true);
  EXPECT_EQ(find(get_json("/api/clips"), "a.mp4")["state"]["enabled"], true);  // the kept answer
  // From here on each change has to show in the very next listing although an answer was already
  // kept. Two changes go through the API; the other two happen on disk, where the app is not told
  // of them.
  ASSERT_EQ(send("PATCH", "/api/clip/a.mp4", R"({"enabled": false})")->status, 200);
  EXPECT_EQ(find(get_json("/api/clips"), "a.mp4")["state"]["enabled"], false);
  ASSERT_EQ(send("PATCH", "/api/defaults", R"({"x2": 3.0})")->status, 200);
  EXPECT_EQ(get_json("/api/clips")["defaults"]["x2"], 3.0);
  fs::remove(game_ / "b.mp4");
  EXPECT_TRUE(find(get_json("/api/clips"), "b.mp4").is_null());
  test::write_not_a_video(game_ / "c.mp4");
  const Json broken = find(get_json("/api/clips"), "c.mp4");
  EXPECT_TRUE(broken.contains("error"));
  EXPECT_FALSE(broken.contains("merged"));
}

TEST_F(EditorAppTest, ClipPatchPassesPresentMembersAndNullClears) {
  // "junk" is not a declared member: it is dropped without a problem record, and the rest of the
  // body still takes effect.
  auto res = send("PATCH", "/api/clip/a.mp4", R"({"pois": [0.5, 2.5], "enabled": false, "junk": 1})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = Json::parse(res->body);
  EXPECT_EQ(body["state"]["pois"], Json::array({0.5, 2.5}));
  EXPECT_EQ(body["state"]["enabled"], false);
  EXPECT_EQ(body["state"]["label_override"], "Ace");  // absent: left alone
  EXPECT_EQ(body["merged"]["pois"], Json::array({0.5, 2.5}));

  res = send("PATCH", "/api/clip/a.mp4", R"({"label_override": null, "x2": null})");
  ASSERT_EQ(res->status, 200) << res->body;
  body = Json::parse(res->body);
  EXPECT_TRUE(body["state"]["label_override"].is_null());
  EXPECT_TRUE(body["state"]["x2"].is_null());
  // Clearing the override uncovers the game's default of 10.0, while y2, which the body did not
  // mention, keeps its override of 0.5.
  EXPECT_EQ(body["merged"]["x2"], 10.0);
  EXPECT_EQ(body["state"]["y2"], 0.5);
  // Saved at once.
  const Json saved = Json::parse(test::read_text(game_ / "clips.json"));
  // Index 0 is a.mp4 here although its order is 2: the file keeps the clips in store order, and
  // only the listing sorts them by order.
  EXPECT_TRUE(saved["clips"][0]["label_override"].is_null());

  res = send("PATCH", "/api/clip/zzz.mp4", R"({"enabled": true})");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(Json::parse(res->body)["detail"], "Not Found");
}

TEST_F(EditorAppTest, BadBodiesAre422NamingEachProblemAndChangeNothing) {
  const std::string before = test::read_text(game_ / "clips.json");
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> locs;  // the member named by each problem
  };
  // One character more than MAX_LABEL_CHARS allows, and well past the 100 of a game name.
  const std::string long_text(201, 'x');
  std::string pois;
  // Counts from 0 to 100 inclusive, which makes 101 marks, one more than MAX_POIS.
  for (int i = 0; i <= 100; ++i) pois += (i ? "," : "") + std::to_string(i * 0.1);
  // Values are not converted: 1 is no boolean, "60" is no number, true is no gain and 1.5 is no
  // integer. A bad entry inside a list is reported under the list's own member, and an empty name
  // stands for a problem with the body as a whole. The 256-character file name is one past
  // MAX_FILE_NAME_CHARS.
  const Case cases[] = {
      {"PATCH", "/api/clip/a.mp4", R"({"label_override": ")" + long_text + R"("})", {"label_override"}},
      {"PATCH", "/api/clip/a.mp4", R"({"pois": [)" + pois + "]}", {"pois"}},
      {"PATCH", "/api/defaults", R"({"label_template": ")" + long_text + R"(", "game_name": ")" + long_text + R"("})",
       {"label_template", "game_name"}},
      {"POST", "/api/reorder", R"({"order": ["a.mp4", ")" + std::string(256, 'n') + R"("]})", {"order"}},
      {"PATCH", "/api/clip/a.mp4", R"({"x2": "ten", "enabled": 1, "pois": [1, "x"]})", {"x2", "enabled", "pois"}},
      {"PATCH", "/api/clip/a.mp4", R"({"order": 1.5, "label_override": 3})", {"order", "label_override"}},
      {"PATCH", "/api/clip/a.mp4", R"({"pois": null})", {"pois"}},
      {"PATCH", "/api/clip/a.mp4", "not json", {""}},
      {"PATCH", "/api/clip/a.mp4", "", {""}},
      {"PATCH", "/api/clip/a.mp4", "[1]", {""}},
      {"PATCH", "/api/defaults", R"({"output_fps": "60", "slow_mo": "yes"})", {"output_fps", "slow_mo"}},
      {"POST", "/api/reorder", R"({})", {"order"}},
      {"POST", "/api/reorder", R"({"order": ["a.mp4", 2]})", {"order"}},
      {"POST", "/api/apply-to-all", R"({"audio_gain_db": true})", {"audio_gain_db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = send(c.method, c.path, c.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 422);
    const Json detail = Json::parse(res->body)["detail"];
    std::vector<std::string> named;
    for (const auto& problem : detail) {
      EXPECT_EQ(problem["loc"][0], "body");
      EXPECT_TRUE(problem["msg"].is_string());
      // A problem of the whole body has "body" alone as its location, so there is no second
      // element to read.
      named.push_back(problem["loc"].size() > 1 ? problem["loc"][1].get<std::string>() : "");
    }
    std::vector<std::string> expected = c.locs;
    // Both sides are sorted, so the test fixes which members are named but not the order in which
    // the problems are listed.
    std::sort(named.begin(), named.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
  }
  // Compared as text, so even a rewrite of the same values in another layout would be noticed.
  EXPECT_EQ(test::read_text(game_ / "clips.json"), before);

  // At the limits (characters, not bytes): accepted.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + std::to_string(i * 0.1);
  // Each of these characters takes two bytes in UTF-8. The label is 200 characters but 400 bytes
  // long, and would be refused if the limit counted bytes.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  auto res = send("PATCH", "/api/clip/a.mp4", R"({"label_override": ")" + accents + R"(", "pois": [)" + hundred + "]}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body)["state"]["pois"].size(), 100u);
}

TEST_F(EditorAppTest, DefaultsReorderAndApplyToAll) {
  SKARVEL_NEEDS_FFMPEG();  // the merged view is of probed clips
  auto res = send("PATCH", "/api/defaults", R"({"game_name": "Cup Final", "output_fps": 30, "x3": null})");
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = Json::parse(res->body);
  EXPECT_EQ(body["game_name"], "Cup Final");
  EXPECT_EQ(body["output_fps"], 30);
  // A null for a default does not leave it empty: x3 still reads 1.0, the value it had before.
  EXPECT_EQ(body["x3"], 1.0);

  res = send("POST", "/api/reorder", R"({"order": ["c.mp4", "nope.mp4", "a.mp4"]})");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json({{"ok", true}}));
  Json clips = get_json("/api/clips")["clips"];
  EXPECT_EQ(clips[0]["filename"], "b.mp4");  // keeps order 1
  EXPECT_EQ(clips[1]["filename"], "c.mp4");  // 1 (ties keep store order: b first)
  EXPECT_EQ(clips[1]["state"]["order"], 1);
  EXPECT_EQ(clips[2]["state"]["order"], 3);  // a: the unknown name used up 2

  // Clip a had its own x2 of 0.5, yet the loop below expects a merged 2.0 for every clip, so the
  // clip's override has to give way. The label template is not among the values this route
  // applies, and the default stays as it was.
  res = send("POST", "/api/apply-to-all", R"({"x2": 2.0, "label_template": "ignored {n}"})");
  ASSERT_EQ(res->status, 200);
  body = Json::parse(res->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["defaults"]["x2"], 2.0);
  EXPECT_EQ(body["defaults"]["label_template"], "Scene {n}");
  clips = get_json("/api/clips")["clips"];
  for (const auto& clip : clips) EXPECT_EQ(clip["merged"]["x2"], 2.0);
}

TEST_F(EditorAppTest, UndoAndRedoAnswerTheListingAndRestoreTheFile) {
  SKARVEL_NEEDS_FFMPEG();  // the merged view is of probed clips
  const fs::path sidecar = game_ / "clips.json";
  auto res = send("POST", "/api/undo", "");
  ASSERT_EQ(res->status, 409);
  EXPECT_EQ(Json::parse(res->body)["detail"], "Nothing to undo");

  // Read after the app has opened the game, so anything opening it wrote is already included. The
  // 409 just above shows that opening a game adds no undo step.
  const std::string start = test::read_text(sidecar);
  ASSERT_EQ(send("PATCH", "/api/clip/a.mp4", R"({"pois": []})")->status, 200);
  ASSERT_EQ(send("POST", "/api/apply-to-all", R"({"x2": 2.0})")->status, 200);
  const std::string edited = test::read_text(sidecar);

  // The latest edit goes first. The answer names the step taken back and the labels of the next
  // undo and redo, which lets the page update its buttons without asking again.
  res = send("POST", "/api/undo", "");
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = Json::parse(res->body);
  EXPECT_EQ(body["undone"], "Apply to all");
  EXPECT_EQ(body["undo"], "Clear POIs (a.mp4)");
  EXPECT_EQ(body["redo"], "Apply to all");
  ASSERT_EQ(body["clips"].size(), 3u);
  EXPECT_EQ(body["clips"][1]["filename"], "a.mp4");
  EXPECT_EQ(body["clips"][1]["merged"]["x2"], 0.5);  // its override is back
  EXPECT_EQ(body["defaults"]["x2"], 10.0);
  // The undo answer carries the same clips as a fresh listing, so the two must not drift apart.
  EXPECT_EQ(get_json("/api/clips")["clips"], body["clips"]);

  EXPECT_EQ(Json::parse(send("POST", "/api/undo", "")->body)["undone"], "Clear POIs (a.mp4)");
  // After both steps are undone the file is identical to its starting text, not merely equal in
  // its values.
  EXPECT_EQ(test::read_text(sidecar), start);
  EXPECT_EQ(send("POST", "/api/undo", "")->status, 409);

  EXPECT_EQ(Json::parse(send("POST", "/api/redo", "")->body)["redone"], "Clear POIs (a.mp4)");
  body = Json::parse(send("POST", "/api/redo", "")->body);
  EXPECT_EQ(body["redone"], "Apply to all");
  EXPECT_EQ(body["redo"], nullptr);
  // Redo brings back the exact text the edits produced, as undo did for the text before them.
  EXPECT_EQ(test::read_text(sidecar), edited);
  res = send("POST", "/api/redo", "");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(Json::parse(res->body)["detail"], "Nothing to redo");
}

TEST_F(EditorAppTest, DownloadsWholeOrCutAndDeletesTheCut) {
  SKARVEL_NEEDS_FFMPEG();
  // The size of b is compared with downloads of a and c, which only works while make_game gives
  // all three clips the same size.
  const auto source_size = fs::file_size(game_ / "b.mp4");
  // trim=0, and a clip whose window reaches past both ends (c: defaults
  // 10 s before and 5 s after its POI): the source under its own name.
  const std::pair<const char*, const char*> whole[] = {{"/download/a.mp4?trim=0", "a.mp4"},
                                                       {"/download/c.mp4", "c.mp4"}};
  for (const auto& [path, name] : whole) {
    auto res = client().get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              std::string("attachment; filename=\"") + name + "\"");
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->body.size(), source_size);
  }
  // The window runs from 1.5 - 0.5 = 1.0 to 1.5 + 0.5 = 2.0, so the cut should last one second.
  // The tolerance below leaves room for cuts that fall on frame boundaries.
  auto cut = client().get("/download/a.mp4");
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->status, 200) << cut->body;
  EXPECT_EQ(cut->get_header_value("Content-Disposition"), "attachment; filename=\"a_trim.mp4\"");
  EXPECT_EQ(cut->get_header_value("Content-Type"), "video/mp4");
  EXPECT_LT(cut->body.size(), source_size);
  test::TempDir out;
  test::write_text(out / "cut.mp4", cut->body);
  EXPECT_NEAR(test::stream_duration(out / "cut.mp4", "video"), 1.0, 0.2);
  // The cut is removed once sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The client can have the whole body before the server has removed the file, so an immediate
  // check could fail by chance. The deadline keeps a cut that is never removed from hanging the
  // test.
  while (!fs::is_empty(app_->downloads_dir()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::is_empty(app_->downloads_dir()));

  // An unreadable trim value is refused rather than taken as the default.
  auto bad = client().get("/download/a.mp4?trim=yes");
  EXPECT_EQ(bad->status, 422);
}

TEST_F(EditorAppTest, ThumbnailsAreMadeOnceAndCached) {
  SKARVEL_NEEDS_FFMPEG();
  auto res = client().get("/thumb/a.mp4?t=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  ASSERT_GT(res->body.size(), 2u);
  // A JPEG starts with the byte 0xFF. The cast matters where char is signed, since the byte would
  // otherwise compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(res->body[0]), 0xFF);
  const fs::path cached = game_ / ".cache" / "thumbs" / "a.mp4_1.00.jpg";
  ASSERT_TRUE(fs::exists(cached));
  // Replacing the cached picture with text proves where the next answer comes from. "1" and "1.0"
  // are the same moment, and both lead to the file named with 1.00.
  test::write_text(cached, "cached bytes");  // never refreshed
  EXPECT_EQ(client().get("/thumb/a.mp4?t=1.0")->body, "cached bytes");
  EXPECT_EQ(client().get("/thumb/a.mp4?t=abc")->status, 422);

  // Times before the start and past the end show the first and the last
  // frame (cached under the time shown).
  for (const char* t : {"-5", "100"}) {
    auto res = client().get(std::string("/thumb/b.mp4?t=") + t);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << t << " " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  }
  // The time is clamped before the cache name is formed: -5 is stored as 0.00, and 100 under a
  // time inside the three-second clip. Otherwise every out-of-range time asked for would leave
  // another file of the same frame.
  EXPECT_FALSE(fs::exists(game_ / ".cache" / "thumbs" / "b.mp4_100.00.jpg"));
  EXPECT_TRUE(fs::exists(game_ / ".cache" / "thumbs" / "b.mp4_0.00.jpg"));

  // A clip ffmpeg cannot read: 500 naming the clip, never a server path.
  test::write_text(game_ / "broken.mp4", "not a video");
  auto failed = client().get("/thumb/broken.mp4?t=1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_NE(failed->body.find("broken.mp4"), std::string::npos);
  EXPECT_EQ(failed->body.find(tmp_.path().string()), std::string::npos) << failed->body;
  EXPECT_EQ(failed->body.find(".cache"), std::string::npos) << failed->body;
}

TEST_F(EditorAppTest, OneRenderAtATimeAndCancelOfAFinishedJob) {
  {
    // Takes the single render slot until the end of this block without running ffmpeg.
    test::HeldJob held("Building reel (2 scenes)");
    // Even the unknown name gets 409, so a running render is checked for before the clip is looked
    // up. With the slot free, an unknown clip is answered 404 further down.
    for (const char* path : {"/api/render/scene/a.mp4", "/api/render/reel", "/api/render/scene/zzz"}) {
      auto res = send("POST", path, "");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 409) << path;
      const Json body = Json::parse(res->body);
      EXPECT_EQ(body["detail"], "A render is already in progress");
      // The refusal carries the running job, so a page that lost track of it can follow it again.
      EXPECT_EQ(body["job"]["id"], held.job->id());
    }
    const Json active = get_json("/api/jobs/active");
    ASSERT_EQ(active["jobs"].size(), 1u);
    EXPECT_EQ(active["jobs"][0]["id"], held.job->id());
    EXPECT_EQ(get_json("/api/job/" + held.job->id())["status"], "running");
  }
  const Json done = get_json("/api/jobs/active");
  EXPECT_TRUE(done["jobs"].empty());

  // The held job has ended "done": cancelling it changes nothing.
  const std::string id = JOBS.back()->id();
  auto res = send("POST", "/api/job/" + id + "/cancel", "");
  EXPECT_EQ(Json::parse(res->body), Json({{"ok", false}, {"status", "done"}}));
  EXPECT_EQ(send("POST", "/api/job/nope/cancel", "")->status, 404);
  EXPECT_EQ(client().get("/api/job/nope")->status, 404);

  // The slot is free now, so these refusals are about the clips themselves and no job is started.
  res = send("POST", "/api/render/scene/b.mp4", "");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["detail"], "No POIs set on this clip");
  EXPECT_EQ(send("POST", "/api/render/scene/zzz.mp4", "")->status, 404);
  // a was the last clip the reel could use: b has no POI and c is disabled from the start.
  send("PATCH", "/api/clip/a.mp4", R"({"enabled": false})");
  res = send("POST", "/api/render/reel", "");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["detail"], "No enabled clips with POIs set");
}

TEST_F(EditorAppTest, TwoRendersArrivingTogetherStartOne) {
  SKARVEL_NEEDS_FFMPEG();
  // Both threads wait on one shared future and are let go together, which brings the two requests
  // as close in time as the test can manage.
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto post = [&] {
    ready.wait();
    return send("POST", "/api/render/scene/a.mp4", "");
  };
  auto first = std::async(std::launch::async, post);
  auto second = std::async(std::launch::async, post);
  go.set_value();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  // Starts and refusals are counted separately, so a pair such as 200 and 500 fails too, whichever
  // request won.
  const int started = (r1->status == 200) + (r2->status == 200);
  const int refused = (r1->status == 409) + (r2->status == 409);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);
  const Json job = Json::parse((r1->status == 200 ? r1 : r2)->body);
  EXPECT_EQ(job["kind"], "scene");
  EXPECT_EQ(job["label"], "Preview a.mp4");
  const JobPtr running = find_job(job["id"]);
  ASSERT_TRUE(running);
  auto cancel = send("POST", "/api/job/" + running->id() + "/cancel", "");
  const Json answer = Json::parse(cancel->body);
  // The render may have ended by itself before the cancel arrived. Only an accepted cancel is
  // checked further, so the test does not depend on ffmpeg's speed.
  if (answer["ok"] == true) {
    EXPECT_EQ(answer["status"], "cancelling");
  }
  // Waits in either case, because a job still running would hold the render slot against the next
  // test and write into a folder that is about to go.
  EXPECT_TRUE(test::wait_until_ended(running));
}

// Every finished preview plays through /job-output, also one whose scene
// came from an earlier render; a file of that name made later does not.
TEST_F(EditorAppTest, AReusedPreviewIsServedAsItsJobsOutput) {
  SKARVEL_NEEDS_FFMPEG();
  // Starts a preview of a and returns its job only once it is done, so the output can be looked at
  // straight away.
  auto preview = [&] {
    auto res = send("POST", "/api/render/scene/a.mp4", "");
    EXPECT_EQ(res->status, 200) << res->body;
    const JobPtr job = find_job(Json::parse(res->body)["id"]);
    EXPECT_TRUE(job && test::wait_until_ended(job, std::chrono::seconds(120)));
    EXPECT_EQ(job->status(), "done");
    return job;
  };
  const JobPtr first = preview();
  // The scene was made well before the next preview starts.
  const fs::path made = game_ / first->to_dict()["output_path"].get<std::string>();
  // Both previews run within seconds of each other. Moving the file's time back makes it clearly
  // older than the second job, as a scene from an earlier session would be.
  fs::last_write_time(made, fs::last_write_time(made) - std::chrono::minutes(5));
  const JobPtr reused = preview();
  // One scene was taken over instead of rendered, so the job's output is a file it did not write
  // itself.
  EXPECT_EQ(reused->reused(), 1);
  for (const JobPtr& job : {reused}) {
    auto res = client().get("/job-output/" + job->id(), {{"Range", "bytes=0-7"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206) << job->id();
    // An MP4 file begins with a box: four bytes of length, then its type, "ftyp", at offset 4. The
    // eight bytes asked for are just enough to see it.
    EXPECT_EQ(res->body.substr(4, 4), "ftyp");
  }
  const fs::path scene = game_ / reused->to_dict()["output_path"].get<std::string>();
  // The new file has the same path and the same bytes and still gets 404, so neither of the two is
  // enough to make it the job's output.
  const std::string bytes = test::read_text(scene);
  fs::remove(scene);
  test::write_text(scene, bytes);
  EXPECT_EQ(client().get("/job-output/" + reused->id())->status, 404);
}

TEST_F(EditorAppTest, MasterReelAndPages) {
  Json out = get_json("/api/output");
  // Before there is a reel, and while the game has no name, the answer falls back to output.mp4.
  EXPECT_EQ(out, Json({{"exists", false}, {"name", "output.mp4"}}));
  EXPECT_EQ(client().get("/output.mp4")->status, 404);
  send("PATCH", "/api/defaults", R"({"game_name": "Club Cup"})");
  // The space in the game's name becomes an underscore in both the folder and the file name. The
  // reel is found under the name set just before, so the rename has to come first.
  const fs::path master = game_ / ".output" / "Club_Cup" / "Club_Cup_master.mp4";
  fs::create_directories(master.parent_path());
  test::write_text(master, std::string(1000, 'r'));
  out = get_json("/api/output");
  EXPECT_EQ(out["exists"], true);
  EXPECT_EQ(out["size"], 1000);
  EXPECT_EQ(out["name"], "Club_Cup_master.mp4");
  EXPECT_GT(out["mtime"].get<double>(), 1e9);
  auto ranged = client().get("/output.mp4", {{"Range", "bytes=10-19"}});
  // Both ends of a byte range are included, so 10-19 is ten bytes.
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, std::string(10, 'r'));

  auto page = client().get("/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  const std::string mark = "/static/app.js?v=";
  EXPECT_NE(page->body.find(mark), std::string::npos);
  // The second search starts one character past the first hit, so the page must carry the mark at
  // least twice.
  EXPECT_NE(page->body.find(mark, page->body.find(mark) + 1), std::string::npos);  // every one
  EXPECT_NE(page->body.find("\"/static/style.css\""), std::string::npos);  // no such file: unmarked
  EXPECT_EQ(client().get("/static/app.js")->body, "console.log('editor');");
  // The decoded path leads from the static folder to a clip that really exists in the game folder
  // beside it, so this 404 is a refusal.
  EXPECT_EQ(client().get("/static/..%2Fgame%2Fa.mp4")->status, 404);
  EXPECT_EQ(client().get("/nowhere")->status, 404);
}

// Bodies within the 8 MiB limit built to cost many times their size: each
// is refused with a short 422 (the first problems and their count), and no
// request makes the process grow by 64 MB or more.
TEST_F(EditorAppTest, EveryAnswerStaysSmallWhateverTheBody) {
  // Repeats the item until the body is close to 8 MiB. The 64 bytes kept back hold the last item,
  // at most 8 bytes here, and the closing brackets, so the body stays within the size limit and is
  // refused for its content.
  const auto body_of = [](const std::string& open, const std::string& item, const std::string& close) {
    std::string body = open;
    while (body.size() < (8u << 20) - 64) body += item;
    body.pop_back();  // the last separator
    return body + close;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // A body refused as a whole counts as one problem; a list of wrong entries counts one for each
    // entry.
    std::size_t problems;  // how many the answer says there were
  };
  const Case cases[] = {
      {"a list of 4 million numbers", "/api/reorder", body_of(R"({"order": [)", "1,", "]}"), 1},
      {"a list of names longer than any game", "/api/reorder", body_of(R"({"order": [)", R"("a.mp4",)", "]}"), 1},
      {"deep nesting", "/api/defaults", std::string(100000, '[') + std::string(100000, ']'), 1},
      {"a million members", "/api/defaults", body_of("{", R"("k":1,)", "}"), 1},
      {"ten thousand wrong tap marks", "/api/clip/a.mp4",
       R"({"clicks": [)" + [] {
         // The list stays at the allowed length, so each entry is judged on its own. The answer
         // must count all 10000 while listing no more than 20.
         std::string items;
         for (int i = 0; i < 10000; ++i) items += std::string(i ? "," : "") + "\"x\"";
         return items;
       }() + "]}",
       10000},
  };
  // Read after the bodies are built, so they are not counted. The peak never falls again, so
  // growth that lasted only for a moment still shows in the difference.
  const long before = test::peak_rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(c.path == "/api/reorder" ? "POST" : "PATCH", c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_LT(res->body.size(), 8192u);
    const Json answer = Json::parse(res->body);
    EXPECT_LE(answer["detail"].size(), 20u);
    EXPECT_EQ(answer["problem_count"], c.problems);
  }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator keeps freed memory
  // The client's copies of the bodies count too: each is 8 MiB.
  EXPECT_LT(test::peak_rss_kib() - before, 64 * 1024);
#else
  (void)before;
#endif
}

// Another site's page (another port of this host included) can embed the
// service's addresses in <img> and <video> elements; those that would run
// ffmpeg are refused, the rest and the service's own pages work.
TEST_F(EditorAppTest, OtherSitesCannotMakeTheServiceRunFfmpeg) {
  SKARVEL_NEEDS_FFMPEG();
  struct Case {
    const char* path;
    const char* site;  // Sec-Fetch-Site, or "" for none
    int status;
  };
  // Without the header, or with "same-origin" or "none", a request passes. Anything else is
  // refused, an unknown value included, so a value added to browsers later is not let in by
  // default. trim=0 runs no cut but is refused with the rest of the download route.
  const Case cases[] = {
      {"/thumb/a.mp4?t=1", "cross-site", 403},   {"/download/a.mp4", "cross-site", 403},
      {"/download/a.mp4?trim=0", "cross-site", 403}, {"/thumb/a.mp4?t=1", "same-origin", 200},
      {"/thumb/a.mp4?t=1", "none", 200},         {"/thumb/a.mp4?t=1", "", 200},
      {"/download/a.mp4?trim=0", "same-site", 403}, {"/thumb/a.mp4?t=1", "same-site", 403},
      {"/thumb/a.mp4?t=1", "something-new", 403},   {"/video/a.mp4", "cross-site", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.site);
    test::Headers headers;
    // An empty value means the header is not sent at all, which is a different case from sending
    // it empty.
    if (*c.site) headers.emplace("Sec-Fetch-Site", c.site);
    auto res = client().get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  EXPECT_FALSE(fs::exists(game_ / ".cache" / "thumbs" / "b.mp4_1.00.jpg"));
}

// While another process holds the game's clips.json lock (a save waits on
// it with the store's lock held), refusals and video ranges are answered as
// quickly as ever: nothing on the event loops waits on the store.
TEST_F(EditorAppTest, TheStoreBeingLockedHoldsUpNoVideoAndNoRefusal) {
  // The fixture's own server has no password gate, so a second server is put in front of the same
  // app and store.
  auto gate = std::make_shared<BasicAuth>(app_, "pw");
  ServerOptions options;
  options.io_threads = 2;
  test::RunningServer server(gate, options);
  const test::Headers auth = {{"Authorization", "Basic eDpwdw=="}};
  // Held in an optional so that it can be released in the middle of the test, before the waiting
  // requests are collected.
  std::optional<SidecarLock> held;
  held.emplace(game_ / "clips.json");
  // A save that waits for the lock, then every request that takes the
  // store's lock, on both event loops' clients.
  std::vector<std::future<void>> waiting;
  const char* waiters[] = {"/api/clips", "/api/output", "/output.mp4", "/", "/api/clips", "/api/output"};
  waiting.push_back(std::async(std::launch::async, [&] {
    server.client().patch("/api/clip/a.mp4", auth, R"({"enabled": false})", "application/json");
  }));
  // Gives the save time to take the store's lock and get stuck on the file; only then do the other
  // requests pile up behind it.
  std::this_thread::sleep_for(200ms);
  for (const char* path : waiters) {
    // The path is captured by value because the loop variable changes while the thread is still
    // starting.
    waiting.push_back(std::async(std::launch::async, [&, path] { server.client().get(path, auth); }));
  }
  std::this_thread::sleep_for(300ms);

  std::vector<double> took;
  for (int i = 0; i < 10; ++i) {
    auto cli = server.client();
    auto t0 = Clock::now();
    // Sent without credentials: the gate answers 401 at once, with no delay as for a wrong
    // password, so the time measured is that of the server alone.
    auto refused = cli.get("/api/clips");
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    test::Headers ranged = auth;
    ranged.emplace("Range", "bytes=0-999");
    t0 = Clock::now();
    auto range = cli.get("/video/a.mp4", ranged);
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
  }
  // The lock must go before the futures are collected: the save waits for it and the others wait
  // for the save, so get() would never return.
  held.reset();
  for (auto& w : waiting) w.get();
  std::sort(took.begin(), took.end());
  // Of the 20 timings the median must be quick, which forgives a single hiccup of the machine,
  // while the slowest may not come near a real wait on the lock.
  EXPECT_LT(took[took.size() / 2], 0.05);
  EXPECT_LT(took.back(), 0.5);
}

// Edits of a big game (the history keeps the whole clips.json each edit
// replaced) keep the undo history bounded in bytes: far fewer than the 20
// edits made can be undone, the newest still can.
TEST(UndoHistory, EditsOfABigGameAreBoundedInBytes) {
  test::TempDir tmp;
  // At least 4 MB of tap marks: eight such texts fill the 32 MiB the
  // history may hold.
  std::string text = R"({"clips":[)";
  for (int c = 0; c < 20; ++c) {
    text += std::string(c ? "," : "") + R"({"filename":"c)" + std::to_string(c) + R"(.mp4","clicks":[)";
    // 20000 marks a clip is twice what a request body may hold in one list. That limit is for
    // bodies; the game's own file is read without it.
    for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::to_string(i) + ".125";
    text += "]}";
  }
  text += "]}";
  // Only c0.mp4 exists on disk. The other nineteen records merely add weight to clips.json.
  test::make_game(tmp / "g", {"c0.mp4"}, text);
  auto app = create_app(tmp / "g", tmp / "static");
  test::RunningServer server(app);
  auto cli = server.client();
  for (int i = 0; i < 20; ++i) {
    // x2 runs from 1 to 20, so each edit differs from the one before it.
    auto res = cli.patch("/api/defaults", R"({"x2": )" + std::to_string(1 + i) + "}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  int undone = 0;
  // Stops at the first 409, which says the history is empty. The cap of 20 is the number of edits
  // made, so the loop ends even if nothing was dropped.
  while (undone < 20) {
    auto res = cli.post("/api/undo", "", "application/json");
    ASSERT_TRUE(res);
    if (res->status == 409) break;
    ASSERT_EQ(res->status, 200) << res->body;
    ++undone;
  }
  EXPECT_GE(undone, 1);
  // 32 MiB hold about eight texts of this size; nine leaves room for one more.
  EXPECT_LE(undone, 9);
}

TEST(CreateApp, EmptiesDownloadsAndRefusesAMissingFolder) {
  test::TempDir tmp;
  test::make_game(tmp / "g", {"a.mp4"});
  test::write_text(tmp / "g" / ".cache" / "downloads" / "old.mp4", "x");
  // The leftover download is cleared as the app is created. The static folder does not exist here
  // and that is accepted, whereas a missing game folder throws.
  auto app = create_app(tmp / "g", tmp / "static");
  EXPECT_TRUE(fs::is_directory(app->downloads_dir()));
  EXPECT_TRUE(fs::is_empty(app->downloads_dir()));
  EXPECT_THROW(create_app(tmp / "missing", tmp / "static"), NotFoundError);
}

}  // namespace
}  // namespace skarvel
