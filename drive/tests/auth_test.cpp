/*
 * Tests the Drive sign-in: the wording and classification of its errors, the places of its files,
 * the client and token files, the PKCE values, and whole sign-ins against a fake Google. The early
 * tests call single functions or use a temporary folder. The later ones share a fixture in which
 * login() runs the real flow while a scripted browser plays the user and calls back to the
 * listener. Tests that read what a script recorded join the browser first.
 */
#include "skarvel/drive/auth.h"

#include <gtest/gtest.h>
#include <future>

#include "fake_google.h"
#include "skarvel/crypto.h"
#include "test_support.h"

namespace skarvel::drive {
namespace {

using skarvel::test::read_text;
using skarvel::test::TempDir;
using skarvel::test::write_text;
using test::FakeBrowser;
using test::FakeGoogle;
using test::GetResult;
using test::http_get;
using test::ScopedEnv;

// Runs fn and hands back what it threw, so a test can inspect the whole nested exception. Null
// when fn returned normally.
template <typename Fn>
std::exception_ptr failure_of(Fn fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DriveErrors, MessagesOfEachKind) {
  EXPECT_STREQ(LoginTimeout().what(), "Google sign-in was not completed within 5 minutes. Press Sync to try again.");
  // Only whole minutes are shown: 90 s / 60 gives 1.
  EXPECT_STREQ(LoginTimeout(90).what(), "Google sign-in was not completed within 1 minutes. Press Sync to try again.");
  EXPECT_STREQ(TokenError("access_denied", "").what(), "access_denied");
  // The description follows the code after a colon; with an empty one, as in the line before, the
  // colon goes too.
  EXPECT_STREQ(TokenError("http_502", "<html>").what(), "http_502: <html>");
  EXPECT_STREQ(DriveHttpError(404, "").what(), "HTTP 404");
  EXPECT_STREQ(DriveHttpError(403, "Rate").what(), "HTTP 403: Rate");
  EXPECT_EQ(describe(SyncCancelled()), "SyncCancelled");
  EXPECT_EQ(describe(std::exception_ptr()), "Error");
}

TEST(DriveErrors, ClassificationWalksTheChain) {
  // A refresh failure wrapped by the error raised while handling it.
  const auto wrapped = failure_of([] {
    try {
      throw RefreshError("invalid_grant: Token has been expired or revoked.", Json::object());
    } catch (...) {
      // Must run inside the catch block: throw_with_nested picks up the exception being handled
      // there, so the RefreshError becomes the inner link of the chain.
      std::throw_with_nested(DriveIoError("listing failed"));
    }
  });
  EXPECT_TRUE(is_auth_failure(wrapped));
  EXPECT_FALSE(is_client_failure(wrapped));
  // The text comes from the outermost error alone, while is_auth_failure above had to look inside
  // it to find the RefreshError.
  EXPECT_EQ(describe(wrapped), "listing failed");

  EXPECT_TRUE(is_auth_failure(std::make_exception_ptr(DriveHttpError(401, "x"))));
  EXPECT_FALSE(is_auth_failure(std::make_exception_ptr(DriveHttpError(403, "x"))));
  EXPECT_FALSE(is_auth_failure(std::exception_ptr()));

  // The 401 alone would suggest a failed sign-in, but the code "invalid_client" decides: the app's
  // own client was refused, not the user.
  const TokenError rejected("invalid_client", "Unauthorized", 401);
  EXPECT_TRUE(is_client_failure(rejected));
  EXPECT_FALSE(is_auth_failure(rejected));  // a new sign-in cannot fix it
  EXPECT_EQ(describe(rejected, fs::path("/etc/client.json")),
            "Google rejected this app's OAuth client (invalid_client). The client file at /etc/client.json is "
            "wrong or its secret was rotated: replace it and press Sync again.");
  // A refresh failure without an error member: the code is the text before ":".
  const RefreshError unauthorised(" unauthorized_client : gone", Json::object());
  // The blanks around the code are dropped as well, or the comparison with known codes would miss
  // it.
  EXPECT_EQ(_oauth_error_code(unauthorised), "unauthorized_client");
  EXPECT_TRUE(is_client_failure(unauthorised));
  EXPECT_EQ(_oauth_error_code_any(DriveHttpError(500, "")), "invalid_client");
}

TEST(DrivePaths, ConfigFolderAndClientFileByTheirRules) {
  // Taking the root of the working folder makes the home path absolute on both systems, with a
  // drive letter on Windows.
  const fs::path root = fs::current_path().root_path();
  const fs::path home = root / "home" / "u";
#ifdef _WIN32
  ScopedEnv home_env("USERPROFILE", home.string().c_str());
#else
  ScopedEnv home_env("HOME", home.string().c_str());
#endif
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (root / "x" / "cfg").string().c_str());
    ScopedEnv appdata("APPDATA", "");
    // config_dir_for takes the platform's name, so the rules of all three are tested on whichever
    // system runs this. An empty APPDATA counts as unset and falls back to the folder under home;
    // the XDG variable affects only "linux" here.
    EXPECT_EQ(config_dir_for("linux"), root / "x" / "cfg" / "skarvel-editor");
    EXPECT_EQ(config_dir_for("win32"), home / "AppData" / "Roaming" / "skarvel-editor");
    EXPECT_EQ(config_dir_for("darwin"), home / "Library" / "Application Support" / "skarvel-editor");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    // A leading "~" in a variable's value stands for the home folder, so "~/roam" becomes home /
    // "roam".
    ScopedEnv appdata("APPDATA", "~/roam");
    EXPECT_EQ(config_dir_for("linux"), home / ".config" / "skarvel-editor");
    EXPECT_EQ(config_dir_for("win32"), home / "roam" / "skarvel-editor");
#ifndef _WIN32
    // token_file() follows the running system's own rule, so its expected place differs by build.
    EXPECT_EQ(token_file(), home / ".config" / "skarvel-editor" / "drive_token.json");
#else
    EXPECT_EQ(token_file(), home / "roam" / "skarvel-editor" / "drive_token.json");
#endif
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "rel");  // made absolute against the working folder
    EXPECT_EQ(config_dir_for("linux"), fs::current_path() / "rel" / "skarvel-editor");
  }
  {
    // A value of blanks only counts as unset, and the default place is used.
    ScopedEnv creds("SKARVEL_EDITOR_CREDENTIALS", "  \t ");
    EXPECT_EQ(credentials_file(), home / ".config" / "skarvel-editor" / "credentials.json");
  }
  // The blanks around the path are trimmed before "~" is expanded; otherwise the "~" would not be
  // the first character.
  ScopedEnv creds("SKARVEL_EDITOR_CREDENTIALS", " ~/c.json ");
  EXPECT_EQ(credentials_file(), home / "c.json");
}

TEST(LoadClient, ReadsInstalledOrWebBlocks) {
  TempDir dir;
  const fs::path file = dir / "client.json";
  const std::string unusable =
      file.string() + " is not a Google OAuth client file (expected an \"installed\" client)";
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
  };
  // In the second row the empty "installed" block is passed over for "web", and the empty auth_uri
  // gives way to the default, just as the absent one does in the first row. A missing or empty
  // client_id, a JSON array and cut-off JSON all end in the same message. The error member only
  // marks a row as failing; its text is not compared.
  const std::vector<Case> cases = {
      {R"({"installed":{"client_id":"id1","client_secret":"s"}})", nullptr},
      {R"({"installed":{},"web":{"client_id":"id1","auth_uri":"","token_uri":"https://t/x"}})", nullptr},
      {R"({"installed":{"client_secret":"s"}})", "unusable"},
      {R"({"installed":{"client_id":""}})", "unusable"},
      {R"([1,2])", "unusable"},
      {R"({"installed":)", "unusable"},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    if (c.error == nullptr) {
      const ClientConfig config = load_client(file);
      EXPECT_EQ(config.client_id, "id1");
      EXPECT_EQ(config.auth_uri, DEFAULT_AUTH_URI);
      continue;
    }
    try {
      load_client(file);
      // Reached only when load_client() accepted a text it should have refused.
      ADD_FAILURE() << c.text;
    } catch (const NotConfigured& e) {
      EXPECT_EQ(e.what(), unusable) << c.text;
    }
  }
  // A missing file has a message of its own, naming the expected path and the variable that can
  // point elsewhere.
  try {
    load_client(dir / "missing.json");
    ADD_FAILURE();
  } catch (const NotConfigured& e) {
    EXPECT_EQ(std::string(e.what()), "Google Drive is not set up: put the OAuth client file at " +
                                         (dir / "missing.json").string() + " (or set SKARVEL_EDITOR_CREDENTIALS)");
  }
}

TEST(TokenFile, SavedOwnerOnlyOnOneLineAndReadBack) {
  TempDir dir;
  DriveAuth auth;
  auth.token_path = dir / "cfg" / "sub" / "drive_token.json";
  // A temporary file left by an earlier run, readable by everyone: neither its text nor its wide
  // permissions may end up in the saved file.
  write_text(auth.token_path.string() + ".tmp", "left over");
  fs::permissions(auth.token_path.string() + ".tmp", fs::perms(0666));
  Credentials creds;
  creds.token = "at";
  creds.refresh_token = "rt";
  creds.client_id = "cid";
  // 1500 microseconds past a whole second, to show that fractions survive: they are written as
  // ".001500" and read back exactly.
  creds.expiry = Clock::from_time_t(1790000000) + std::chrono::microseconds(1500);
  auth.save(creds);
#ifndef _WIN32  // (Windows keeps the file in the user's own profile)
  EXPECT_EQ(fs::status(auth.token_path).permissions() & fs::perms::all, fs::perms(0600));
#endif
  // The text is compared whole, so the order of the members and the absence of line breaks count
  // too. The client secret is not among them.
  EXPECT_EQ(read_text(auth.token_path),
            R"({"client_id":"cid","refresh_token":"rt","token":"at","expiry":"2026-09-21T14:13:20.001500",)"
            R"("scopes":["https://www.googleapis.com/auth/drive.file"]})");
  // On a whole second the fraction is left out altogether.
  creds.expiry = Clock::from_time_t(1790000000);
  EXPECT_NE(token_file_text(creds).find(R"("expiry":"2026-09-21T14:13:20",)"), std::string::npos);

  ClientConfig client;
  client.client_id = "cid";
  client.client_secret = "sec";
  client.token_uri = "https://t/token";
  // The secret and the token address come from the client given here, since the file holds
  // neither.
  const auto stored = auth.stored(client);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "rt");
  EXPECT_EQ(stored->client_secret, "sec");
  EXPECT_EQ(stored->token_uri, "https://t/token");
  EXPECT_EQ(stored->expiry, Clock::from_time_t(1790000000) + std::chrono::microseconds(1500));

  // The first call removes the file and says so; the second finds nothing to remove, and stored()
  // then has no sign-in to offer.
  EXPECT_TRUE(auth.forget());
  EXPECT_FALSE(auth.forget());
  EXPECT_FALSE(auth.stored(client));
}

TEST(TokenFile, StoredSignInRules) {
  TempDir dir;
  DriveAuth auth;
  auth.token_path = dir / "drive_token.json";
  ClientConfig client;
  client.client_id = "cid";
  // An expiry relative to now, in the file's own format, for the rows that test how much life a
  // token has left.
  const auto at = [](int seconds_ahead) {
    return format_expiry(Clock::now() + std::chrono::seconds(seconds_ahead));
  };
  const std::string scope = std::string("[\"") + SCOPE + "\"]";
  struct Case {
    std::string text;
    // Whether stored() offers this sign-in for use.
    bool used;
  };
  // The client must match and the scope must be listed. With a refresh token even an expiry from
  // 2001 or an unreadable one is accepted, as the access token can be renewed. Without one the
  // access token must last by itself: 58 s left is too short, 63 s is enough, and a null expiry
  // passes. An empty token, broken JSON or an array gives nothing.
  const std::vector<Case> cases = {
      {R"({"client_id":"other","refresh_token":"r","token":"t","scopes":)" + scope + "}", false},
      {R"({"client_id":"cid","refresh_token":"r","token":"t","scopes":[]})", false},
      {R"({"client_id":"cid","refresh_token":"r","token":"t"})", false},
      {R"({"client_id":"cid","refresh_token":"r","token":"t","expiry":"2001-01-01T00:00:00","scopes":)" + scope + "}",
       true},
      {R"({"client_id":"cid","refresh_token":null,"token":"t","expiry":")" + at(58) + R"(","scopes":)" + scope + "}",
       false},
      {R"({"client_id":"cid","refresh_token":null,"token":"t","expiry":")" + at(63) + R"(","scopes":)" + scope + "}",
       true},
      {R"({"client_id":"cid","refresh_token":null,"token":"t","expiry":null,"scopes":)" + scope + "}", true},
      {R"({"client_id":"cid","refresh_token":null,"token":"","scopes":)" + scope + "}", false},
      {R"({"client_id":"cid","refresh_token":"r","token":"t","expiry":"garbage","scopes":)" + scope + "}", true},
      {"{broken", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    write_text(auth.token_path, c.text);
    EXPECT_EQ(auth.stored(client).has_value(), c.used) << c.text;
  }
  EXPECT_EQ(parse_expiry("2026-09-21T14:13:20.5+02:00"),
            Clock::from_time_t(1790000000) + std::chrono::milliseconds(500));
}

TEST(Pkce, VerifierAndS256Challenge) {
  const auto [verifier, challenge] = _pkce();
  EXPECT_EQ(verifier.size(), 64u);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The hash is taken over the verifier's text as sent, not over the random bytes behind it.
  const auto digest = crypto::sha256(verifier);
  EXPECT_EQ(base64url(digest.data(), digest.size()), challenge);
  EXPECT_NE(_pkce().first, verifier);
  // The argument counts bytes, not characters: 24 * 8 / 6 = 32.
  EXPECT_EQ(random_urlsafe(24).size(), 32u);

  // Base64 with "-" and "_" for "+" and "/", and no padding.
  const auto encode = [](const std::string& bytes) {
    return base64url(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  // The rows cover each remainder of the length by 3: one byte over gives 2 characters, two give
  // 3. In the last row the bits fall into the values 62, 63, 62, 63, which are the two characters
  // that differ from plain Base64.
  for (const auto& [bytes, text] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
           {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}}) {
    EXPECT_EQ(encode(bytes), text);
  }
}

// A signed-out user of the fake Google: client file, token path, browser.
class SignInTest : public ::testing::Test {
 protected:
  // The client file has to be written before load_client() reads it at the end.
  SignInTest() {
    write_text(dir / "credentials.json", google.client_file().dump());
    auth.client_file = dir / "credentials.json";
    auth.token_path = dir / "cfg" / "drive_token.json";
    auth.open_browser = browser.opener();
    client = load_client(auth.client_file);
  }

  // Runs one sign-in with the fixture's cancel flag. The progress texts reach the member only when
  // login succeeds, so after a throw it keeps its former value; urls grows with every call.
  Credentials login() {
    std::vector<std::string> texts;
    auto creds = auth.login(client, cancel, [&](const std::string& m, std::optional<double>) { texts.push_back(m); },
                            [&](const std::string& url) { urls.push_back(url); });
    progress = texts;
    return creds;
  }

  TempDir dir;
  FakeGoogle google;
  // Built from google, so it must stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  FakeBrowser browser{google};
  DriveAuth auth;
  ClientConfig client;
  CancelFlag cancel{false};
  std::vector<std::string> urls;
  std::vector<std::string> progress;
};

TEST_F(SignInTest, BrowserSignInWithPkceIsSavedAndReused) {
  const Credentials creds = login();
  EXPECT_EQ(google.code_exchanges(), 1);  // the server checked the PKCE verifier
  EXPECT_EQ(browser.opens(), 1);
  ASSERT_EQ(urls.size(), 1u);
  // rfind() with position 0 can match only at the start, which makes this a "begins with" test.
  EXPECT_EQ(urls[0].rfind(google.auth_uri() + "?client_id=", 0), 0u);
  // The check stops before the port, and the next one before the state value, as neither is known
  // in advance.
  EXPECT_NE(urls[0].find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(urls[0].find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&access_type=offline"
                         "&prompt=consent&state="),
            std::string::npos);
  EXPECT_EQ(progress, (std::vector<std::string>{"Waiting for Google sign-in in your browser...",
                                                "Signed in; finishing..."}));
  ASSERT_TRUE(creds.refresh_token);
  ASSERT_TRUE(creds.expiry);
  EXPECT_GT(*creds.expiry, Clock::now() + std::chrono::seconds(3000));
  // Read back from the token file, which shows that login() saved what it returned.
  const auto stored = auth.stored(client);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, creds.token);
  EXPECT_EQ(stored->refresh_token, creds.refresh_token);
}

TEST_F(SignInTest, ListenerIgnoresIconsAndWrongStateThenTakesTheRedirect) {
  std::vector<GetResult> seen;
  // The real redirect has to come last: it ends the wait, while the icon request and the wrong
  // state must leave the listener running for it.
  browser.set_script([&](const std::string& url) {
    const std::string redirect = google.approve(url);
    const std::string base = redirect.substr(0, redirect.find('?'));
    seen.push_back(http_get(base + "favicon.ico"));
    seen.push_back(http_get(base + "?state=wrong&code=stolen"));
    seen.push_back(http_get(redirect));
  });
  login();
  // login() may return before the script has stored its last reply, so seen is read only after the
  // join.
  browser.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, 404);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].status, 400);
  EXPECT_EQ(seen[1].body, "State mismatch; close this tab and press Sync again.");
  EXPECT_EQ(seen[2].status, 200);
  EXPECT_EQ(seen[2].body,
            "<html><body style='font-family:sans-serif'><h3>Signed in. You can close this tab and return to Skarvel "
            "Video Editor.</h3></body></html>");
  // One exchange in all: the code that came with the wrong state was not traded for a token.
  EXPECT_EQ(google.code_exchanges(), 1);
}

TEST_F(SignInTest, FailuresOfTheSignIn) {
  // The user declines.
  GetResult declined;
  browser.set_script([&](const std::string& url) {
    const std::string redirect = google.approve(url);
    // Cuts "state=..." out of the redirect, up to the first "&". This relies on state being the
    // first parameter; with the right state the listener accepts the refusal as the answer to this
    // sign-in.
    const std::string state = redirect.substr(redirect.find("state="), redirect.find('&') - redirect.find("state="));
    declined = http_get(redirect.substr(0, redirect.find('?')) + "?error=access_denied&" + state);
  });
  try {
    login();
    ADD_FAILURE();
  } catch (const TokenError& e) {
    EXPECT_STREQ(e.what(), "access_denied: the Google sign-in was declined or failed in the browser");
  }
  browser.join();
  EXPECT_EQ(declined.status, 200);
  EXPECT_NE(declined.body.find("Sign-in was not completed. You can close this tab."), std::string::npos);

  // The token endpoint answers garbage.
  browser.set_script([&](const std::string& url) { http_get(google.approve(url)); });
  // The reply is longer than the error may carry: the description keeps its first 200 characters,
  // "<html>" (6) and 194 of the 300 letters.
  google.break_token_endpoint(502, "<html>" + std::string(300, 'e') + "</html>");
  try {
    login();
    ADD_FAILURE();
  } catch (const TokenError& e) {
    EXPECT_EQ(e.error(), "http_502");
    EXPECT_EQ(e.description(), "<html>" + std::string(194, 'e'));
    EXPECT_EQ(e.status(), 502);
  }
  browser.join();
  // Neither failed sign-in so far may leave a token file behind.
  EXPECT_FALSE(fs::exists(auth.token_path));

  // Nobody answers in time.
  browser.set_script([](const std::string&) {});
  // Shortened so that the test waits one second for the browser that does nothing.
  auth.login_timeout_s = 1;
  EXPECT_THROW(login(), LoginTimeout);
}

TEST_F(SignInTest, CancelStopsTheWaitAndClosesTheListener) {
  std::promise<std::string> opened;
  // The redirect is approved before the cancel flag is set, so the address handed out through the
  // promise is a real one, and a failure to reach it later is not due to a bad address.
  browser.set_script([&](const std::string& url) {
    opened.set_value(google.approve(url));
    cancel = true;
  });
  EXPECT_THROW(login(), SyncCancelled);
  browser.join();
  // The listener is gone: the redirect finds nobody.
  EXPECT_EQ(http_get(opened.get_future().get()).status, -1);
}

}  // namespace
}  // namespace skarvel::drive
