/*
 * Runs a library app over HTTP against a temporary folder of small games and checks its answers
 * before, during and after a game is opened. The fixture builds the folders and starts a server on
 * the app; tests post open requests, read the replies, and also ask the app object which editor
 * application is current. Editor routes such as /api/clips answer 404 until an open succeeds, then
 * serve the opened game. Other tests check cover images and their cache, a link leading out of the
 * library, a missing root folder and the quoting in error messages.
 */
#include "library_app.h"

#include <gtest/gtest.h>


#include "editor_app.h"
#include "game_fixture.h"
#include "held_job.h"
#include "http_util.h"
#include "running_server.h"
#include "skarvel/errors.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class LibraryAppTest : public ::testing::Test {
 protected:
  // Makes five folders, which is the count the games list must report. "copying" holds 3 clips but
  // expects 12, which gives "3 of 12" in the refusal; "copying_unknown" names no expected count,
  // which gives "3 of ?".
  void SetUp() override {
    root_ = tmp_.path() / "library";
    test::make_game(root_ / "game_20260919_1800", {"a.mp4"});
    test::make_game(root_ / "other", {"b.mp4"});
    test::make_game(root_ / "copying", {"a.mp4", "b.mp4", "c.mp4"});
    test::write_text(root_ / "copying" / ".sync.json", R"({"state": "partial", "expected_clips": 12})");
    test::make_game(root_ / "copying_unknown", {"a.mp4", "b.mp4", "c.mp4"});
    test::write_text(root_ / "copying_unknown" / ".sync.json", R"({"state": "partial"})");
    fs::create_directories(root_ / "empty");
    test::make_static(tmp_.path() / "static");
    app_ = create_library_app(root_, tmp_.path() / "static", covers_);
    server_ = std::make_unique<test::RunningServer>(app_);
  }

  // The name travels in a JSON body, so names with slashes, quotes or control characters reach the
  // app without any URL escaping.
  test::HttpResult open(const std::string& game) {
    return server_->client().post("/library/api/open", Json({{"game", game}}).dump(), "application/json");
  }
  // Needs a result that holds a reply with a JSON body, so tests assert the result first where the
  // request itself might fail.
  std::string detail(const test::HttpResult& res) { return Json::parse(res->body)["detail"]; }

  test::TempDir tmp_;
  fs::path root_;
  // Members are initialized in declaration order, so tmp_ must stay above this line. Destruction
  // runs in reverse: the server goes first, then this reference to the app, then the folder. The
  // covers lie beside root_, not in it, so writing them leaves the library's tree unchanged.
  fs::path covers_ = tmp_.path() / "covers";
  std::shared_ptr<LibraryApp> app_;
  std::unique_ptr<test::RunningServer> server_;
};

TEST_F(LibraryAppTest, WithNoGameOpenOnlyThePickerAnswers) {
  auto cli = server_->client();
  auto root = cli.get("/");
  ASSERT_TRUE(root);
  // The client must not follow redirects here, or the 307 and its Location header would not be
  // seen.
  EXPECT_EQ(root->status, 307);
  EXPECT_EQ(root->get_header_value("Location"), "/library");
  auto clips = cli.get("/api/clips");
  EXPECT_EQ(clips->status, 404);
  EXPECT_EQ(clips->body, "No game is open - pick one at /library");
  EXPECT_EQ(Json::parse(cli.get("/library/api/state")->body),
            Json({{"library", true}, {"open", nullptr}, {"title", nullptr}}));
  auto page = cli.get("/library");
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/static/library.js?v="), std::string::npos);

  const Json games = Json::parse(cli.get("/library/api/games")->body);
  EXPECT_EQ(games["root"], fs::canonical(root_).string());
  EXPECT_TRUE(games["open"].is_null());
  EXPECT_TRUE(games["busy"].is_null());
  EXPECT_TRUE(games["sync"].is_null());
  // Folders that cannot be opened, such as "empty" and the two partial copies, are listed too.
  EXPECT_EQ(games["games"].size(), 5u);
}

TEST_F(LibraryAppTest, RefusesNamesThatAreNoGameOfTheLibrary) {
  // Pairs of requested name and exact message. A name with a single quote is wrapped in double
  // quotes, control characters and backslashes are escaped, and a name of 100 characters is cut to
  // 80, not counting the quotes around it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "No such game: ''"},
      {".cache", "No such game: '.cache'"},
      {"a/b", "No such game: 'a/b'"},
      {"../outside", "No such game: '../outside'"},
      {"nope", "No such game: 'nope'"},
      {"it's", "No such game: \"it's\""},
      {"tab\there\\", "No such game: 'tab\\there\\\\'"},
      {std::string(100, 'x'), "No such game: '" + std::string(80, 'x') + "'"},
  };
  for (const auto& [name, message] : cases) {
    auto res = open(name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << name;
    EXPECT_EQ(detail(res), message);
  }
  // An existing plain file is no game, and neither is the library root itself, named by ".".
  test::write_text(root_ / "file.mp4", "x");
  EXPECT_EQ(open("file.mp4")->status, 404);
  EXPECT_EQ(open(".")->status, 404);
  // A body without the "game" key is a malformed request (422), unlike an empty name, which is
  // looked up and not found (404).
  EXPECT_EQ(server_->client().post("/library/api/open", "{}", "application/json")->status, 422);
}

TEST_F(LibraryAppTest, RefusesGamesThatCannotBeOpened) {
  auto res = open("copying");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(detail(res),
            "This game is still being copied from the phone (3 of 12 clips). Plug the phone back in "
            "to finish, then open it.");
  res = open("copying_unknown");
  EXPECT_NE(detail(res).find("(3 of ? clips)"), std::string::npos);
  res = open("empty");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(detail(res), "This folder has no video clips in it.");
  test::write_text(root_ / "broken" / "clips.json", "{not json");
  test::make_clip(root_ / "broken" / "a.mp4");
  res = open("broken");
  EXPECT_EQ(res->status, 500);
  // rfind with position 0 is a prefix test: only the start of the message is fixed, not the reason
  // that follows.
  EXPECT_EQ(detail(res).rfind("Could not open broken: ", 0), 0u);
  EXPECT_EQ(app_->open_app(), nullptr);
  {
    // The job is held only inside this block. "other" is a game that opens normally, so the 409
    // comes from the running job.
    test::HeldJob held("Building reel (3 scenes)");
    res = open("other");
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(detail(res),
              "A render is running (Building reel (3 scenes)). Let it finish or cancel it before "
              "switching games.");
    EXPECT_EQ(Json::parse(server_->client().get("/library/api/games")->body)["busy"],
              "Building reel (3 scenes)");
  }
}

TEST_F(LibraryAppTest, OpensSwitchesAndForwards) {
  auto res = open("game_20260919_1800");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body), Json({{"ok", true}, {"open", "game_20260919_1800"}}));
  // Holding this pointer keeps the first application alive, so the later identity checks cannot be
  // fooled by a new object at the same address.
  auto first = app_->open_app();
  ASSERT_TRUE(first);
  auto cli = server_->client();
  EXPECT_EQ(Json::parse(cli.get("/library/api/state")->body),
            Json({{"library", true}, {"open", "game_20260919_1800"}, {"title", "game_20260919_1800"}}));
  Json clips = Json::parse(cli.get("/api/clips")->body)["clips"];
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]["filename"], "a.mp4");
  EXPECT_EQ(cli.get("/")->status, 200);  // the editor page now

  // Opening it again builds nothing: its downloads folder is not emptied.
  test::write_text(first->downloads_dir() / "keep.mp4", "x");
  EXPECT_EQ(open("game_20260919_1800")->status, 200);
  EXPECT_EQ(app_->open_app(), first);
  EXPECT_TRUE(fs::exists(first->downloads_dir() / "keep.mp4"));

  EXPECT_EQ(open("other")->status, 200);
  EXPECT_NE(app_->open_app(), first);
  clips = Json::parse(cli.get("/api/clips")->body)["clips"];
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]["filename"], "b.mp4");
  EXPECT_EQ(Json::parse(cli.get("/library/api/games")->body)["open"], "other");
}

// Opens two games in turn 20 times, so each open is a real switch. Weak pointers record the
// applications without keeping them alive; a strong reference in the list would defeat the test.
TEST_F(LibraryAppTest, SwitchesLetGoOfTheReplacedApplications) {
  std::vector<std::weak_ptr<EditorApp>> opened;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(open(i % 2 == 0 ? "game_20260919_1800" : "other")->status, 200);
    opened.push_back(app_->open_app());
  }
  const auto current = app_->open_app();
  // Counts recorded applications that still exist, leaving out the current one. At most one
  // replaced application may linger.
  const auto alive = std::count_if(opened.begin(), opened.end(), [&](const std::weak_ptr<EditorApp>& w) {
    const auto app = w.lock();
    return app && app != current;
  });
  EXPECT_LE(alive, 1);
}

TEST_F(LibraryAppTest, CoversComeFromTheCacheNeverFromTheGame) {
  SKARVEL_NEEDS_FFMPEG();
  test::write_text(root_ / "other" / "clips.json", R"({"clips": [{"filename": "b.mp4", "pois": [2.5]}]})");
  // Taken after clips.json is written, so that the test's own edit does not count as a change to
  // the library.
  const auto before = test::tree_snapshot(root_);
  auto cli = server_->client();

  auto res = cli.get("/cover/other");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=60");
  ASSERT_GT(res->body.size(), 2u);
  // A JPEG stream starts with the bytes FF D8.
  EXPECT_EQ(res->body.substr(0, 2), "\xFF\xD8");
  const auto bytes = static_cast<std::int64_t>(fs::file_size(root_ / "other" / "b.mp4"));
  // The cache path depends on the game, clip name, clip size in bytes and time; 2.5 is the single
  // POI written above.
  EXPECT_TRUE(fs::is_regular_file(cover_cache_path(covers_, "other", "b.mp4", bytes, 2.5)));
  // A game without POIs shows its first clip at 1 s, as the desktop does.
  EXPECT_EQ(cli.get("/cover/game_20260919_1800")->status, 200);

  const std::pair<std::string, std::string> refused[] = {
      {"/cover/nope", "No such game: 'nope'"},
      {"/cover/..", "No such game: '..'"},
      {"/cover/%2e%2e", "No such game: '..'"},
      {"/cover/.cache", "No such game: '.cache'"},
      {"/cover/empty", "This game has no clip to show on its card."},
  };
  for (const auto& [path, message] : refused) {
    res = cli.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(detail(res), message) << path;
  }
  // %2F is an encoded slash, so the decoded name would be "../other", a path rather than a folder
  // name.
  EXPECT_EQ(cli.get("/cover/..%2Fother")->status, 404);

  // Making a cover runs ffmpeg: never on the server's event loop.
  Request head;
  head.set_target("GET", "/cover/other");
  Response unused;
  EXPECT_FALSE(app_->screen(head, unused).quick);
  EXPECT_EQ(test::tree_snapshot(root_), before);
}

// A link in the library to a game folder elsewhere is listed (it is a
// folder) but never opened nor shown: it leads out of the library.
TEST_F(LibraryAppTest, ALinkOutOfTheLibraryIsListedButNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  test::make_game(tmp_.path() / "outside", {"a.mp4"});
  fs::create_directory_symlink(tmp_.path() / "outside", root_ / "escape");
  auto cli = server_->client();
  // The five folders from SetUp plus the link.
  EXPECT_EQ(Json::parse(cli.get("/library/api/games")->body)["games"].size(), 6u);
  auto res = open("escape");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(detail(res), "No such game: 'escape'");
  res = cli.get("/cover/escape");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(detail(res), "No such game: 'escape'");
  EXPECT_FALSE(fs::exists(covers_ / "escape"));
}

TEST(CreateLibraryApp, MissingFolderIsRefused) {
  test::TempDir tmp;
  try {
    create_library_app(tmp / "nope", tmp / "static");
    // Reached only if nothing was thrown. An exception of another type leaves the try block and
    // fails the test as well.
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Library folder not found: " + (tmp / "nope").string());
  }
}

// Single quotes are the default; double quotes are used when the text has a single quote but no
// double one. With both present, single quotes stay and the inner one is escaped. Non-ASCII
// letters pass unescaped, and first_chars counts characters, not bytes: two "ä" take four bytes in
// UTF-8.
TEST(QuotedLiteral, QuotesLikeTheMessagesDo) {
  EXPECT_EQ(quoted_literal(""), "''");
  EXPECT_EQ(quoted_literal("a'b"), "\"a'b\"");
  EXPECT_EQ(quoted_literal("a'b\""), "'a\\'b\"'");
  EXPECT_EQ(quoted_literal("\x01\n\x7f"), "'\\x01\\n\\x7f'");
  EXPECT_EQ(quoted_literal("Käse"), "'Käse'");
  EXPECT_EQ(first_chars("ääää", 2), "ää");
}

}  // namespace
}  // namespace skarvel
