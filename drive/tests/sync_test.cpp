/*
 * Runs sync_games and sign_out end to end against a fake Google and a scripted browser, then
 * checks the outcome message and flags, the progress texts and the files left in a temporary
 * library. The fixture wires the fakes into a DriveAuth; a test sets up remote folders, calls
 * sync() one or more times and looks at the library in between. Library, token file and cancel
 * flag persist across the syncs of one test, and several tests build on that. The last two tests
 * check progress throttling and the filter for remote files without any sign-in.
 */
#include "skarvel/drive/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "fake_google.h"
#include "test_support.h"

namespace skarvel::drive {
namespace {

using skarvel::test::read_text;
using skarvel::test::TempDir;
using skarvel::test::write_text;
using test::DownloadMode;
using test::FakeBrowser;
using test::FakeGoogle;
using test::ScopedEnv;

// Lists one level only, hidden files included, so comparing with an exact set also shows that no
// temporary file stayed behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// An unreadable file and a missing "state" key both give an empty string, so a comparison with
// "complete" or "partial" fails instead of throwing.
std::string sync_state(const fs::path& game_dir) {
  const auto doc = read_json_object(game_dir / ".sync.json");
  return doc ? doc->value("state", "") : "";
}

// A user with a client file for the fake Google, signed out, whose games
// library is empty; the real Drive client talks to the fake.
class SyncTest : public ::testing::Test {
 protected:
  // The client file and the token path both lie under the temporary folder, so each test starts
  // signed out and leaves the user's own sign-in alone.
  SyncTest() {
    write_text(dir / "credentials.json", google.client_file().dump());
    auth.client_file = dir / "credentials.json";
    auth.token_path = dir / "cfg" / "drive_token.json";
    auth.open_browser = browser.opener();
    root = google.add_folder("SkarvelRecorder");
  }

  // Records the progress of this run only, so texts() describes the latest sync. The cancel flag
  // is not reset here: a test that set it must clear it before it syncs again.
  SyncResult sync() {
    progress.clear();
    SyncOptions options;
    options.cancel = &cancel;
    options.auth = &auth;
    options.on_progress = [this](const std::string& message, std::optional<double> fraction) {
      // Reports that repeat the previous message are collapsed and the first fraction is kept, so
      // a file downloaded in many steps gives one entry, with the fraction it started at.
      if (progress.empty() || progress.back().first != message) progress.emplace_back(message, fraction);
    };
    const SyncResult result = sync_games(library, options);
    browser.join();
    return result;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [message, fraction] : progress) out.push_back(message);
    return out;
  }

  // Declaration order matters: api and browser are built from google, and library from dir, so
  // both sources must come first.
  TempDir dir;
  FakeGoogle google;
  ScopedEnv api{"SKARVEL_DRIVE_API", google.drive_api().c_str()};
  FakeBrowser browser{google};
  DriveAuth auth;
  fs::path library = dir / "games";
  std::string root;
  // Passed by address to sync_games, so a download hook or the test's own thread can stop a sync
  // that is under way.
  CancelFlag cancel{false};
  std::vector<std::pair<std::string, std::optional<double>>> progress;
};

const char* const kG1 = "game_20260919_1800";

// Follows one library through four syncs: a full download, two merges of a changed clips.json, and
// one with nothing to do.
TEST_F(SyncTest, FirstSyncDownloadsEveryGameThenLaterSyncsOnlyMerge) {
  // The root and the first game hold six entries each, so with two per page a listing that stopped
  // after its first page would miss files.
  google.set_page_size(2);
  const std::string g1 = google.add_folder(kG1, root);
  // The b clip is added before the a clip, yet a is expected to download first, so the order
  // cannot simply be that of the uploads.
  google.add_file(g1, std::string(kG1) + "_b_180502.mp4", std::string(10, 'b'));
  google.add_file(g1, std::string(kG1) + "_a_180400.mp4", std::string(20, 'a'));
  google.add_file(g1, "game.json", R"({"game":{"title":"Home"}})", "application/json");
  const Json phone = Json::parse(R"({"version":2,"defaults":{"game_name":"Höfn"},"clips":[
      {"filename":"game_20260919_1800_a_180400.mp4","pois":[10.0],"order":1},
      {"filename":"game_20260919_1800_b_180502.mp4","pois":[4.5],"order":2}]})");
  const std::string g1_clips = google.add_file(g1, "clips.json", phone.dump(), "application/json");
  google.add_file(g1, "notes.txt", "n", "text/plain");
  // A Google document has no bytes to download as they are; the counts below show that it is
  // skipped while notes.txt is fetched.
  google.add_file(g1, "Notes", "", "application/vnd.google-apps.document");
  const std::string g2 = google.add_folder("g2", root);
  google.add_file(g2, "c1.mov", "movie");
  google.add_file(g2, "clips.json", R"({"clips":[{"filename":"c1.mov"}]})", "application/json");
  // As local folder names these would be hidden, nested or outside the library. None may show up
  // there, and their x.mp4 files must not be counted.
  for (const char* unsafe : {".hidden", "a/b", ".."}) google.add_file(google.add_folder(unsafe, root), "x.mp4", "x");
  // A file directly in the root belongs to no game, so it is not downloaded either.
  google.add_file(root, "stray.mp4", "s");

  SyncResult result = sync();
  // Five is four from the first game (two clips, notes.txt, game.json) plus c1.mov. The two
  // clips.json files are fetched but not counted.
  EXPECT_EQ(result.message, "Sync complete: 5 file(s) downloaded into 2 game(s).");
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.changed);
  EXPECT_FALSE(result.cancelled);
  const std::string g = kG1;
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "Initializing Google Sign-In...",
                         "Waiting for Google sign-in in your browser...",
                         "Signed in; finishing...",
                         "Searching for the phone's uploads...",
                         "Downloading " + g + ": " + g + "_a_180400.mp4 (1 of 4)...",
                         "Downloading " + g + ": " + g + "_b_180502.mp4 (2 of 4)...",
                         "Downloading " + g + ": notes.txt (3 of 4)...",
                         "Downloading " + g + ": game.json (4 of 4)...",
                         "Downloading g2: c1.mov (1 of 1)...",
                     }));
  // Entry 4 is the first download. Its fraction is 0.0 because sync() keeps the first report of a
  // message; the sign-in steps have no fraction at all.
  EXPECT_EQ(progress[4].second, 0.0);
  EXPECT_EQ(progress[0].second, std::nullopt);

  EXPECT_EQ(names_in(library), (std::set<std::string>{g, "g2"}));
  const fs::path game = library / g;
  // .clips.json.lock: the lock every writer of clips.json takes (the merge too).
  EXPECT_EQ(names_in(game), (std::set<std::string>{g + "_a_180400.mp4", g + "_b_180502.mp4", "game.json",
                                                   "notes.txt", "clips.json", ".sync.json", ".clips.json.lock"}));
  EXPECT_EQ(read_text(game / (g + "_a_180400.mp4")), std::string(20, 'a'));
  // The expected text is the phone's document as sync_json_text writes it, not the bytes served by
  // Drive.
  EXPECT_EQ(read_text(game / "clips.json"), sync_json_text(phone));
  const auto state = read_json_object(game / ".sync.json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "complete");
  // Counts clips, not files: four files were downloaded, but two of them are clips.
  EXPECT_EQ((*state)["expected_clips"], 2);
  EXPECT_EQ(sync_state(library / "g2"), "complete");
  EXPECT_TRUE(fs::exists(auth.token_path));
  EXPECT_EQ(browser.opens(), 1);

  // The editor changes a clip; the phone adds one more to its clips.json.
  Json local = phone;
  // The first clip's POI goes from 10.0 to 3.0 locally, while the phone's copy keeps 10.0, so the
  // merge has to choose between them.
  local["clips"][0]["pois"] = Json::array({3.0});
  write_text(game / "clips.json", local.dump());
  const std::string first_local = read_text(game / "clips.json");
  Json phone2 = phone;
  // Only clips.json names late.mp4; no such video is uploaded, so the next sync downloads nothing.
  // The entry has no order, which lets the test see the merge give it 3, after 1 and 2.
  phone2["clips"].push_back({{"filename", "late.mp4"}, {"pois", {1.0}}});
  google.set_content(g1_clips, phone2.dump());
  const std::string state_before = read_text(game / ".sync.json");

  result = sync();
  EXPECT_EQ(result.message, "Sync complete: 0 file(s) downloaded.");
  EXPECT_TRUE(result.ok);
  // A merge alone counts as a change, even with no file downloaded.
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(browser.opens(), 1);  // the stored sign-in was used
  const Json merged = Json::parse(read_text(game / "clips.json"));
  EXPECT_EQ(merged["clips"][0]["pois"], Json::array({3.0}));  // the editor's value stays
  EXPECT_EQ(merged["clips"][2]["filename"], "late.mp4");
  EXPECT_EQ(merged["clips"][2]["order"], 3);
  // The backup holds the local text from before the merge, with the editor's 3.0 and without
  // late.mp4.
  EXPECT_EQ(read_text(game / "clips.json.bak"), first_local);
  EXPECT_EQ(read_text(game / ".sync.json"), state_before);  // not marked: nothing new to fetch

  // A later change merges again but keeps the first backup.
  phone2["clips"].push_back({{"filename", "later.mp4"}});
  google.set_content(g1_clips, phone2.dump());
  result = sync();
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(Json::parse(read_text(game / "clips.json"))["clips"].size(), 4u);
  EXPECT_EQ(read_text(game / "clips.json.bak"), first_local);

  // Nothing new at all.
  result = sync();
  EXPECT_EQ(result.message, "Sync complete: 0 file(s) downloaded.");
  EXPECT_FALSE(result.changed);
}

// Checks that a cancelled sync keeps finished files, removes the unfinished one, and is completed
// by the next sync.
TEST_F(SyncTest, CancelDuringADownloadLeavesThePartialGameForTheNextSync) {
  const std::string g = google.add_folder("G", root);
  google.add_file(g, "c1.mp4", "one");
  const std::string c2 = google.add_file(g, "c2.mp4", std::string(3 * CHUNK, 'x'));
  google.add_file(g, "clips.json", R"({"clips":[{"filename":"c1.mp4"},{"filename":"c2.mp4"}]})");
  // The hook sets the flag while c2.mp4 is being served, after c1.mp4 has been stored.
  google.set_download_mode(c2, DownloadMode{200, std::string::npos, 2, [this] { cancel = true; }});

  SyncResult result = sync();
  EXPECT_EQ(result.message, "Sync cancelled.");
  EXPECT_FALSE(result.ok);
  // Changed is true although the sync was cancelled, because c1.mp4 did arrive.
  EXPECT_TRUE(result.changed);
  EXPECT_TRUE(result.cancelled);
  // clips.json is missing as well: it is fetched after the clips, so a cancelled clip download
  // never reaches it.
  EXPECT_EQ(names_in(library / "G"), (std::set<std::string>{"c1.mp4", ".sync.json"}));
  EXPECT_EQ(sync_state(library / "G"), "partial");

  cancel = false;
  google.set_download_mode(c2, DownloadMode{});
  // A stale part file must be neither continued nor kept: below, c2.mp4 has to match in full and
  // the part file must be gone.
  write_text(library / "G" / ".c2.mp4.part", "left over");
  result = sync();
  // Only c2.mp4 is counted, since c1.mp4 is already in place from the first run.
  EXPECT_EQ(result.message, "Sync complete: 1 file(s) downloaded into 1 game(s).");
  EXPECT_EQ(read_text(library / "G" / "c2.mp4"), std::string(3 * CHUNK, 'x'));
  EXPECT_EQ(sync_state(library / "G"), "complete");
  EXPECT_EQ(names_in(library / "G"),
            (std::set<std::string>{"c1.mp4", "c2.mp4", "clips.json", ".sync.json", ".clips.json.lock"}));
}

// Here every clip is stored and only clips.json is interrupted, so the game must still count as
// partial or the next sync would not finish it.
TEST_F(SyncTest, CancelWhileFetchingClipsJsonCompletesOnTheNextSync) {
  const std::string g = google.add_folder("G", root);
  google.add_file(g, "c1.mp4", "one");
  const std::string sidecar = google.add_file(g, "clips.json", R"({"clips":[{"filename":"c1.mp4"}]})");
  google.set_download_mode(sidecar, DownloadMode{200, std::string::npos, 0, [this] { cancel = true; }});
  EXPECT_TRUE(sync().cancelled);
  EXPECT_EQ(sync_state(library / "G"), "partial");
  EXPECT_FALSE(fs::exists(library / "G" / ".clips.json.drive"));

  cancel = false;
  google.set_download_mode(sidecar, DownloadMode{});
  // No counted file was fetched, yet one game is reported because this sync completed it.
  EXPECT_EQ(sync().message, "Sync complete: 0 file(s) downloaded into 1 game(s).");
  EXPECT_EQ(sync_state(library / "G"), "complete");
  EXPECT_TRUE(fs::exists(library / "G" / "clips.json"));
}

TEST_F(SyncTest, FailedDownloadsNeverLeaveATruncatedClip) {
  // Without a listed_size the fake reports its own size for the file; a given one is used as is,
  // so it can contradict the ten bytes served.
  struct Case {
    const char* what;
    std::optional<Json> listed_size;
    DownloadMode mode;
    std::string message_prefix;
  };
  // The first row lists 999 bytes for a ten-byte file and the second answers with status 500. The
  // last row fixes only the start of the message and leaves the cause open.
  const std::vector<Case> cases = {
      {"size mismatch", Json("999"), {}, "Sync failed: c1.mp4: downloaded 10 bytes, Drive has 999"},
      {"server error", std::nullopt, {500, std::string::npos, 0, {}}, "Sync failed: HTTP 500: <html><body>xxxxx"},
      {"connection dropped", std::nullopt, {200, 5, 0, {}}, "Sync failed: "},
  };
  for (const auto& c : cases) {
    // The remote side starts afresh for each case, and trashing the old root leaves a single
    // folder of that name to find. The library is not reset, so later cases meet the partial game
    // of the case before.
    google.trash(root);
    root = google.add_folder("SkarvelRecorder");
    const std::string g = google.add_folder("G", root);
    const std::string id = google.add_file(g, "c1.mp4", std::string(10, 'c'));
    if (c.listed_size) google.set_listed_size(id, *c.listed_size);
    google.set_download_mode(id, c.mode);
    const SyncResult result = sync();
    // Searching from position 0 and expecting 0 makes this a test for a prefix.
    EXPECT_EQ(result.message.rfind(c.message_prefix, 0), 0u) << c.what << ": " << result.message;
    EXPECT_FALSE(result.ok) << c.what;
    // The folder and its .sync.json were written, but without a finished file that does not count
    // as a change.
    EXPECT_FALSE(result.changed) << c.what;
    EXPECT_EQ(names_in(library / "G"), (std::set<std::string>{".sync.json"})) << c.what;
    EXPECT_EQ(sync_state(library / "G"), "partial") << c.what;
  }
}

TEST_F(SyncTest, RevokedSignInLeadsToExactlyOneNewSignIn) {
  google.add_file(google.add_folder("G", root), "c1.mp4", "one");
  ASSERT_TRUE(sync().ok);
  ASSERT_EQ(browser.opens(), 1);
  const std::string first_token = read_text(auth.token_path);

  google.revoke_refresh_tokens();
  // A new game gives the second sync something to download, so its success shows that the new
  // sign-in works.
  google.add_file(google.add_folder("H", root), "h1.mp4", "h");
  const SyncResult result = sync();
  EXPECT_EQ(result.message, "Sync complete: 1 file(s) downloaded into 1 game(s).");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(browser.opens(), 2);
  EXPECT_EQ(google.code_exchanges(), 2);
  const auto shown = texts();
  // sync() merges equal messages in a row, so this count alone could hide an immediate repeat; the
  // two counters above rule that out.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Google sign-in expired or was revoked - signing in again..."), 1);
  EXPECT_NE(read_text(auth.token_path), first_token);

  // Revoked again while the new sign-in is refused too: no second retry.
  google.revoke_refresh_tokens();
  // The browser is opened but nobody answers, so the sign-in can only end by its timeout.
  browser.set_script([](const std::string&) {});
  // One second keeps the test short; the message gives whole minutes, hence "0 minutes".
  auth.login_timeout_s = 1;
  EXPECT_EQ(sync().message,
            "Sync failed: Google sign-in was not completed within 0 minutes. Press Sync to try again.");
  // Two earlier sign-ins plus this one; a second retry would make it four.
  EXPECT_EQ(browser.opens(), 3);
}

TEST_F(SyncTest, RejectedClientIsNotRetried) {
  google.add_file(google.add_folder("G", root), "c1.mp4", "one");
  ASSERT_TRUE(sync().ok);
  google.reject_client(true);
  // With a valid access token the sync would not need the client at all; expiring it forces a
  // refresh, which the fake then rejects.
  google.expire_access_tokens();
  const SyncResult result = sync();
  EXPECT_EQ(result.message, "Sync failed: Google rejected this app's OAuth client (invalid_client). The client file at " +
                                (dir / "credentials.json").string() +
                                " is wrong or its secret was rotated: replace it and press Sync again.");
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.changed);
  // A new sign-in would use the same rejected client, so the browser stays closed and the stored
  // token is kept for when the file is replaced.
  EXPECT_EQ(browser.opens(), 1);
  EXPECT_TRUE(fs::exists(auth.token_path));
}

TEST_F(SyncTest, UnreadableClipsJsonIsLeftAloneAndReported) {
  const std::string a = google.add_folder("A", root);
  google.add_file(a, "a1.mp4", "a");
  google.add_file(a, "clips.json", R"({"clips":[{"filename":"a1.mp4"}]})");
  // The local clip has the same single byte as the remote one, so game A needs no download and
  // only its clips.json is in question.
  write_text(library / "A" / "a1.mp4", "a");
  write_text(library / "A" / "clips.json", "{not json");
  const std::string b = google.add_folder("B", root);
  google.add_file(b, "b1.mp4", "b");
  // Valid JSON, but an array where an object is needed, so it is reported like unreadable text.
  google.add_file(b, "clips.json", "[]");
  // Nested far deeper than any real clips.json: refused before it is read.
  const std::string c = google.add_folder("C", root);
  google.add_file(c, "c1.mp4", "c");
  google.add_file(c, "clips.json", R"({"clips":[{"filename":"c1.mp4","pois":)" + std::string(100000, '[') +
                                       std::string(100000, ']') + "}]}");

  const SyncResult result = sync();
  EXPECT_EQ(result.message,
            "Sync complete: 2 file(s) downloaded into 2 game(s). Warning: A/clips.json could not be read; left as it "
            "is; B/clips.json on Drive could not be read; the editor will seed POIs itself; C/clips.json on Drive "
            "could not be read; the editor will seed POIs itself");
  // Warnings clear ok even though the message begins with "Sync complete".
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(read_text(library / "A" / "clips.json"), "{not json");
  EXPECT_FALSE(fs::exists(library / "A" / "clips.json.bak"));
  // Nothing was fetched for A, so it gets no marker; B did download its clip and is complete
  // despite its unusable clips.json.
  EXPECT_FALSE(fs::exists(library / "A" / ".sync.json"));
  EXPECT_FALSE(fs::exists(library / "B" / "clips.json"));
  EXPECT_EQ(sync_state(library / "B"), "complete");
}

TEST_F(SyncTest, NoRootFolderAndMissingClientFile) {
  google.trash(root);
  SyncResult result = sync();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message.rfind("No SkarvelRecorder folder found in Google Drive.", 0), 0u);

  // The first sync may have stored a token, but the client file is needed all the same, so its
  // absence is an error, whereas a missing Drive folder is not.
  fs::remove(dir / "credentials.json");
  result = sync();
  EXPECT_EQ(result.message, "Sync failed: Google Drive is not set up: put the OAuth client file at " +
                                (dir / "credentials.json").string() + " (or set SKARVEL_EDITOR_CREDENTIALS)");
  EXPECT_FALSE(result.ok);
}

// Holds one sync in its sign-in step, then checks that a second sync and a sign-out are refused
// until the first has ended.
TEST_F(SyncTest, OneSyncOrSignOutAtATime) {
  browser.set_script([](const std::string&) {});  // the user never answers
  std::promise<void> waiting;
  SyncOptions options;
  options.cancel = &cancel;
  options.auth = &auth;
  // The callback marks the moment the sync is surely running. A promise can be set only once, so a
  // second sign-in address would throw here.
  options.on_auth_url = [&](const std::string&) { waiting.set_value(); };
  // An own thread is required: a deferred task would not start before get(), and the wait below
  // would never end.
  auto running = std::async(std::launch::async, [&] { return sync_games(library, options); });
  waiting.get_future().wait();

  // Gives the refused sign-out something it could wrongly delete; is_signed_in below shows that
  // the file survived.
  write_text(auth.token_path, "{}");
  EXPECT_EQ(sync_games(library, {}).message, "A sync is already running.");
  const SyncResult refused = sign_out(&auth);
  EXPECT_EQ(refused.message, "Wait for the sync to finish (or cancel it) before signing out.");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(is_signed_in(&auth));

  // The flag must also end the wait for the browser, not just a download.
  cancel = true;
  const SyncResult cancelled = running.get();
  EXPECT_EQ(cancelled.message, "Sync cancelled.");
  EXPECT_TRUE(cancelled.cancelled);

  for (int i = 0; i < 2; ++i) {  // also when there is no token file any more
    const SyncResult out = sign_out(&auth);
    EXPECT_EQ(out.message, "Signed out of Google Drive. The next sync will ask you to sign in.");
    EXPECT_TRUE(out.ok);
  }
  EXPECT_FALSE(is_signed_in(&auth));
}

TEST(Throttle, PassesForcedAndSpacedReports) {
  std::vector<std::string> seen;
  // With an hour between reports, the second call always comes too early, so the result does not
  // depend on how fast the test runs.
  _Throttle throttle([&](const std::string& m, std::optional<double>) { seen.push_back(m); }, std::chrono::hours(1));
  throttle("first", 0.1);
  throttle("dropped", 0.2);
  throttle("forced", std::nullopt, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "forced"}));
  // Without a callback even a forced report must be ignored rather than called through.
  _Throttle silent(nullptr);
  silent("nothing", 0.5, true);
}

// Drops folders, Google documents, names with a path and entries without an id. A size may be a
// string or a number; one that cannot be parsed, such as "big", becomes unknown but the file
// stays. A missing mimeType does not exclude a file.
TEST(RemoteFiles, SkipsFoldersGoogleDocumentsAndUnsafeNames) {
  const auto entries = Json::parse(R"([
      {"id":"1","name":"a.mp4","mimeType":"video/mp4","size":"12"},
      {"id":"2","name":"sub","mimeType":"application/vnd.google-apps.folder"},
      {"id":"3","name":"Doc","mimeType":"application/vnd.google-apps.document"},
      {"id":"4","name":"../x.mp4","mimeType":"video/mp4","size":"1"},
      {"id":"","name":"noid.mp4"},
      {"id":"6","name":"b.mp4","size":7},
      {"id":"7","name":"c.mp4","size":"big"}])");
  const auto files = _remote_files(std::vector<Json>(entries.begin(), entries.end()));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (RemoteFile{"1", "a.mp4", 12}));
  EXPECT_EQ(files[1], (RemoteFile{"6", "b.mp4", 7}));
  EXPECT_EQ(files[2], (RemoteFile{"7", "c.mp4", std::nullopt}));
}

}  // namespace
}  // namespace skarvel::drive
