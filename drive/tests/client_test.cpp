/*
 * Checks the Drive REST client in two ways. The quoting, error text, address and encoding helpers
 * are called directly, while listing, download and token renewal go over HTTP to a FakeGoogle in
 * the same process. The fixture and its client hold the same Credentials object, so a test can
 * change the token or expiry between calls and then read back what the client stored. The fake's
 * counters show whether a call succeeded at once or only after a renewal.
 */
#include "skarvel/drive/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_google.h"

namespace skarvel::drive {
namespace {

using test::DownloadMode;
using test::FakeGoogle;

TEST(RestDriveClient, QueryLiteralEscapesBackslashThenQuote) {
  EXPECT_EQ(RestDriveClient::_q("O'Neil"), R"('O\'Neil')");
  EXPECT_EQ(RestDriveClient::_q(R"(a\b)"), R"('a\\b')");
  // With two replacements, the backslash has to go first. Quoting first would turn \' into \\' and
  // then into \\\\', which leaves the quote bare and ends the literal early.
  EXPECT_EQ(RestDriveClient::_q(R"(\')"), R"('\\\'')");
  EXPECT_EQ(RestDriveClient::_q(""), "''");
}

TEST(RestDriveClient, ErrorStatusTexts) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string html = "<html>" + std::string(400, 'h') + "</html>";
  // The server's own text is used only when error.message exists. A body of another shape is
  // quoted, cut to 200 characters (here "<html>" and 194 of the h's), and an error object without
  // a message leaves just the status.
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":403,"message":"The user has exceeded the quota."}})",
       "HTTP 403: The user has exceeded the quota."},
      {500, html, "HTTP 500: " + html.substr(0, 200)},
      {404, R"({"error":"notFound"})", R"(HTTP 404: {"error":"notFound"})"},
      {400, R"({"error":{"code":400}})", "HTTP 400"},
      {502, "", "HTTP 502"},
  };
  for (const auto& c : cases) {
    try {
      RestDriveClient::_check({c.status, c.body});
      ADD_FAILURE() << c.status;
    } catch (const DriveHttpError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // 399 is the highest status that passes; the 400 in the table above already throws.
  EXPECT_NO_THROW(RestDriveClient::_check({399, "x"}));
}

TEST(DriveApi, TestAddressHonouredOnlyOnThisMachine) {
  struct Case {
    const char* value;
    bool honoured;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/drive/v3/files", true},
      {"http://127.3.2.1/drive/v3/files", true},
      {"http://localhost:9/files", true},
      {"https://LOCALHOST/files", true},
      {"http://[::1]:8080/files", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://128.0.0.1/files", false},
      {"http://10.0.0.1/files", false},
      {"https://drive.example.com/files", false},
      {"http://127.0.0.1@elsewhere.example/files", false},  // user info, not the host
      {"http://localhost.elsewhere.example/files", false},
      {"http://elsewhere.example\\@127.0.0.1/files", false},  // read as a host by some parsers
      {"http://127.0.0.1 .elsewhere.example/files", false},
      {"http://[::1/files", false},
      {"http://[::ffff:8.8.8.8]/files", false},
      {"http://[::2]/files", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:9/files", false},  // no scheme: not a full address
      {"not a url", false},
  };
  // An honoured address comes back unchanged, capitals included. A refused one is replaced by
  // DRIVE_API and leaves a warning, so the warning text is empty exactly when the address is
  // honoured.
  for (const auto& c : cases) {
    std::ostringstream warnings;
    const std::string api = drive_api(c.value, warnings);
    EXPECT_EQ(api, c.honoured ? c.value : DRIVE_API) << c.value;
    EXPECT_EQ(warnings.str().empty(), c.honoured) << c.value;
    if (!c.honoured) {
      EXPECT_NE(warnings.str().find("SKARVEL_DRIVE_API ignored"), std::string::npos);
    }
  }
  // An unset variable is not a refusal, so the default is returned without a warning.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    std::ostringstream warnings;
    EXPECT_EQ(drive_api(unset, warnings), DRIVE_API);
    EXPECT_EQ(warnings.str(), "");
  }
}

class RestClientTest : public ::testing::Test {
 protected:
  // The client already holds the creds pointer when this body runs, so the values filled in here
  // reach it through the shared object.
  RestClientTest() {
    auto [access, refresh] = google.issue_tokens();
    creds->token = access;
    creds->refresh_token = refresh;
    creds->token_uri = google.token_uri();
    creds->client_id = google.client_id;
    creds->client_secret = google.client_secret;
    // Far enough ahead that no test triggers a renewal unless it changes the expiry or the tokens.
    creds->expiry = Clock::now() + std::chrono::hours(1);
  }

  std::string download(const std::string& id, std::vector<std::size_t>* blocks = nullptr) {
    std::string out;
    client.download(
        id, [&](std::string_view block) { out.append(block); }, cancel,
        [&](std::size_t n) {
          if (blocks != nullptr) blocks->push_back(n);
        });
    return out;
  }

  // Declared before client, whose initialiser needs the server's address; the reverse order of
  // destruction also removes the client before the server.
  FakeGoogle google;
  std::shared_ptr<Credentials> creds = std::make_shared<Credentials>();
  RestDriveClient client{creds, google.drive_api()};
  CancelFlag cancel{false};
};

TEST_F(RestClientTest, ListingsFollowEveryPageAndMatchNamesExactly) {
  const std::string odd = google.add_folder(R"(O'Neil \ games)");
  google.add_folder("O'Neil");
  const std::string trashed = google.add_folder(R"(O'Neil \ games)");
  google.trash(trashed);
  for (int i = 0; i < 5; ++i) google.add_file(odd, "c" + std::to_string(i) + ".mp4", "x");
  // The fake cuts pages by this number whatever pageSize the client asks for, so the five children
  // arrive as 2, 2 and 1.
  google.set_page_size(2);

  const auto folders = client.list_folders(R"(O'Neil \ games)");
  // The trashed twin and the folder named just O'Neil must both stay out.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["id"], odd);
  const auto children = client.list_children(odd);
  ASSERT_EQ(children.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(children[i]["name"], "c" + std::to_string(i) + ".mp4");
  EXPECT_EQ(children[0]["size"], "1");

  // An empty page that still names a next page, and entries that are not objects.
  google.script_listing_pages({R"({"files":[],"nextPageToken":"p2"})",
                               R"({"files":[{"id":"a"},7,"x",null,{"id":"b"}],"nextPageToken":""})"});
  // The id is never looked at, because scripted pages are served before the query is read. The
  // empty first page must not end the loop; the empty token on the second does, and 7, "x" and
  // null are dropped.
  const auto scripted = client.list_children("any");
  ASSERT_EQ(scripted.size(), 2u);
  EXPECT_EQ(scripted[1]["id"], "b");
}

TEST_F(RestClientTest, DownloadsInWholeBlocks) {
  const std::string folder = google.add_folder("G");
  std::string content(2 * CHUNK + CHUNK / 2, '\0');
  // The values repeat every 251 bytes, so a piece lost or shifted by any other distance shows up
  // in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::string big = google.add_file(folder, "big.mp4", content);
  const std::string empty = google.add_file(folder, "empty.mp4", "");

  std::vector<std::size_t> blocks;
  EXPECT_EQ(download(big, &blocks), content);
  // Progress reports the size of each block, not a running total.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{CHUNK, CHUNK, CHUNK / 2}));
  blocks.clear();
  EXPECT_EQ(download(empty, &blocks), "");
  EXPECT_TRUE(blocks.empty());

  try {
    download("missing");
    ADD_FAILURE();
  } catch (const DriveHttpError& e) {
    EXPECT_STREQ(e.what(), "HTTP 404: File not found: missing.");
  }
}

TEST_F(RestClientTest, CancelStopsADownloadBeforeTheNextBlock) {
  const std::string folder = google.add_folder("G");
  const std::string id = google.add_file(folder, "slow.mp4", std::string(3 * CHUNK, 'x'));
  // The hook runs on a server thread after the request is read and before any byte of the reply is
  // sent, so the flag is already set when the first data arrives.
  google.set_download_mode(id, DownloadMode{200, std::string::npos, 2, [&] { cancel = true; }});
  std::size_t written = 0;
  EXPECT_THROW(client.download(
                   id, [&](std::string_view block) { written += block.size(); }, cancel, {}),
               SyncCancelled);
  EXPECT_EQ(written, 0u);
}

TEST_F(RestClientTest, RenewsTokensBeforeExpiryAndOnceAfterA401) {
  const std::string folder = google.add_folder("SkarvelRecorder");
  // About to expire: renewed before the request is sent.
  creds->expiry = Clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(client.list_folders("SkarvelRecorder").size(), 1u);
  // The old token would still have been accepted, so this counter is the proof that the client
  // renewed early.
  EXPECT_EQ(google.refreshes(), 1);
  EXPECT_EQ(google.unauthorised_requests(), 0);
  // The fake grants 3599 seconds, just under an hour.
  EXPECT_GT(*creds->expiry, Clock::now() + std::chrono::minutes(50));

  // Rejected although not expired: one renewal, one repeat.
  google.expire_access_tokens();
  const std::string old_token = creds->token;
  EXPECT_EQ(client.list_folders("SkarvelRecorder").size(), 1u);
  EXPECT_EQ(google.refreshes(), 2);
  EXPECT_EQ(google.unauthorised_requests(), 1);
  EXPECT_NE(creds->token, old_token);

  // The refresh token was revoked: a refresh failure that asks for a new sign-in.
  google.revoke_refresh_tokens();
  try {
    // Revoking drops the access tokens too: the listing gets a 401, and the renewal it sets off is
    // then refused.
    client.list_folders("SkarvelRecorder");
    ADD_FAILURE();
  } catch (const RefreshError& e) {
    EXPECT_EQ(_oauth_error_code(e), "invalid_grant");
    EXPECT_TRUE(is_auth_failure(e));
  }
  // Without a refresh token a 401 is passed on as it is.
  creds->refresh_token.reset();
  try {
    client.list_folders("SkarvelRecorder");
    ADD_FAILURE();
  } catch (const DriveHttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_TRUE(is_auth_failure(e));
  }
}

TEST(Http, NetworkFailuresAreReported) {
  // A port nobody listens on (the fake is gone once the scope ends).
  std::string url;
  {
    FakeGoogle gone;
    url = gone.drive_api();
  }
  HttpRequest request;
  request.url = url;
  EXPECT_THROW(http_request(request), NetworkError);
  // Form encoding writes a space as + and encodes é as its two UTF-8 bytes, whereas percent_encode
  // writes %20 and keeps the characters listed in its second argument.
  EXPECT_EQ(form_encode({{"a b", "x/y?z=1&é"}}), "a+b=x%2Fy%3Fz%3D1%26%C3%A9");
  EXPECT_EQ(percent_encode("id/with space~", "_.-~/"), "id/with%20space~");
}

}  // namespace
}  // namespace skarvel::drive
