// The service as a user starts it: the real program on a loopback port of
// its own choosing, serving one game, then stopped. Runs wherever the
// service builds (under wine for the Windows build).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/process.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Waits for the "serving" line (the service prints it once it accepts
// connections) and gives its port; what the service printed otherwise.
int serving_port(Process& service, std::string& printed) {
  LineReader err(service, Output::Err);
  std::string line;
  const std::string mark = "INFO: serving on http://127.0.0.1:";
  while (err.next(line)) {
    printed += line;
    if (const auto at = line.find(mark); at != std::string::npos) return std::stoi(line.substr(at + mark.size()));
  }
  return -1;
}

TEST(ServiceSmoke, ServesAGameEditsItAndStops) {
  test::TempDir tmp;
  // Clips need not be real video here: one that cannot be probed is listed
  // with its error, and is served byte for byte all the same.
  const fs::path game = tmp.path() / path_from_utf8("Spiel Café 東京");
  fs::create_directories(game);
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  test::write_text(game / "a.mp4", bytes);
  test::write_text(game / path_from_utf8("ß rally.mp4"), bytes);
  test::write_text(tmp / "outside.mp4", "not for the browser");

  LaunchOptions options;
  options.out = Stream::Null;
  options.err = Stream::Pipe;
  const auto service = Process::start(
      {SKARVEL_VIDEO_EXE, "--host", "127.0.0.1", "--port", "0", "--no-proxy", utf8_from_path(game)}, options);
  std::string printed;
  const int port = serving_port(*service, printed);
  ASSERT_GT(port, 0) << printed;
  const test::HttpClient client(port);

  auto res = client.get("/api/clips");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::vector<std::string> listed;
  const Json listing = Json::parse(res->body);
  for (const auto& clip : listing["clips"]) listed.push_back(clip["filename"]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a.mp4", "ß rally.mp4"})) << res->body;

  res = client.get("/video/%C3%9F%20rally.mp4", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(res->body, bytes.substr(10, 10));

  res = client.patch("/api/clip/a.mp4", R"({"pois": [0.25]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const Json saved = Json::parse(test::read_text(game / "clips.json"));
  bool found = false;
  for (const auto& clip : saved["clips"]) {
    if (clip["filename"] == "a.mp4") {
      found = true;
      EXPECT_EQ(clip["pois"], Json::array({0.25}));
    }
  }
  EXPECT_TRUE(found) << saved.dump();

  // Either separator of Windows, written or encoded, stays inside the game.
  for (const std::string target : {"/video/..\\outside.mp4", "/video/..%5Coutside.mp4", "/video/..%5coutside.mp4",
                                   "/download/..%5Coutside.mp4", "/video/..%2Foutside.mp4"}) {
    res = client.get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 404) << target;
    EXPECT_EQ(res->body.find("not for the browser"), std::string::npos) << target;
  }

  service->terminate();
  service->wait();
  EXPECT_FALSE(client.get("/api/clips")) << "still answering after it was stopped";
}

}  // namespace
}  // namespace skarvel
