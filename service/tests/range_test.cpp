/*
 * Tests byte ranges at two levels. The first test passes headers and file sizes straight to
 * parse_range and checks the kind and bounds it returns. The others write a temporary file, put a
 * FileApp for it behind a RunningServer, and compare the status, headers and body that arrive over
 * HTTP with the bytes written. End positions are inclusive throughout, so a body is end - start +
 * 1 bytes long.
 */
#include "range.h"

#include <gtest/gtest.h>

#include "running_server.h"
#include "test_support.h"

namespace skarvel {
namespace {

using Kind = ByteRange::Kind;

TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t start, end;
  };
  // An end past the file is clamped to its last byte, so 500-2000 of 1000 bytes gives 500 to 999.
  // A start at or past the size, or past the end asked for, is Unsatisfiable. Of several ranges
  // the first counts. A header of another form is Whole, even for a file of size 0.
  const Case cases[] = {
      {"bytes=0-", 1000, Kind::Partial, 0, 999},
      {"bytes=500-2000", 1000, Kind::Partial, 500, 999},
      {"bytes=0-0", 1000, Kind::Partial, 0, 0},
      {"bytes=999-", 1000, Kind::Partial, 999, 999},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=600-500", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-99,200-299", 1000, Kind::Partial, 0, 99},
      {"bytes=5-x", 1000, Kind::Partial, 5, 999},  // a text end counts as none
      {"bytes=-100", 1000, Kind::Whole, 0, 0},     // suffix ranges are not honoured
      {"items=0-9", 1000, Kind::Whole, 0, 0},
      {"Bytes=0-9", 1000, Kind::Whole, 0, 0},
      {"bytes= 0-9", 1000, Kind::Whole, 0, 0},
      {"bytes=", 1000, Kind::Whole, 0, 0},
      {"bytes=12", 1000, Kind::Whole, 0, 0},
      {"", 1000, Kind::Whole, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::Whole, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0},
      {"bytes=10-99999999999999999999999", 1000, Kind::Partial, 10, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // The bounds are compared for Partial only; the zeros in the other rows are fillers.
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

// Serves one file through _range_response, as the video routes do.
class FileApp : public App {
 public:
  explicit FileApp(std::filesystem::path path) : path_(std::move(path)) {}
  // The request's path plays no part in the choice of file, so the tests below may ask for any
  // target.
  void handle(const Request& req, Response& res) override {
    _range_response(req, res, path_, "video/mp4");
  }

 private:
  std::filesystem::path path_;
};

// Makes data in which a slice from the wrong offset shows. Within 256 bytes no value repeats, as 7
// is odd, and i / 256 shifts the next block by one: byte 0 is 0, byte 256 is 1.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

TEST(RangeResponse, ServesTheTableOnA1000ByteFile) {
  test::TempDir dir;
  const std::string data = pattern_bytes(1000);
  test::write_text(dir / "clip.mp4", data);
  test::RunningServer server(std::make_shared<FileApp>(dir / "clip.mp4"));
  auto cli = server.client();

  struct Case {
    const char* range;  // nullptr: no header
    int status;
    std::size_t start, end;
  };
  const Case cases[] = {
      {nullptr, 200, 0, 999},          {"bytes=0-", 206, 0, 999},
      {"bytes=500-2000", 206, 500, 999}, {"bytes=1000-", 416, 0, 0},
      {"bytes=-100", 200, 0, 999},     {"bytes=0-99,200-299", 206, 0, 99},
      {"items=1-2", 200, 0, 999},      {"bytes=abc", 200, 0, 999},
      {"bytes=998-1", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    test::Headers headers;
    if (c.range) headers.emplace("Range", c.range);
    auto res = cli.get("/video/clip.mp4", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A 416 row has no slice to compare, so its start and end go unused.
    if (c.status == 416) {
      EXPECT_FALSE(res->has_header("Content-Range"));
      continue;
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->body, data.substr(c.start, c.end - c.start + 1));
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.end - c.start + 1));
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
      EXPECT_EQ(res->get_header_value_count("Content-Length"), 1u);
    }
  }
}

// An empty file has no byte 0, so even 0-0 cannot be met, while a request without a range still
// gets 200 and an empty body.
TEST(RangeResponse, EmptyFileRefusesEveryRangeAndServesWhole) {
  test::TempDir dir;
  test::write_text(dir / "empty.mp4", "");
  test::RunningServer server(std::make_shared<FileApp>(dir / "empty.mp4"));
  auto cli = server.client();
  for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=5-10"}) {
    auto res = cli.get("/v", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 416) << range;
  }
  auto whole = cli.get("/v");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "");
}

TEST(RangeResponse, StreamsLargeFilesInPiecesAndMissingFileIs404) {
  test::TempDir dir;
  // From offset 100 on, 23 bytes remain beyond three full chunks, so the body cannot fit in one
  // chunk.
  const std::string data = pattern_bytes(3 * RANGE_CHUNK_BYTES + 123);
  test::write_text(dir / "big.mp4", data);
  test::RunningServer server(std::make_shared<FileApp>(dir / "big.mp4"));
  auto cli = server.client();
  auto res = cli.get("/v", {{"Range", "bytes=100-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, data.substr(100));

  // FileApp's path is fixed when it is built, so the missing file needs a server of its own.
  test::RunningServer missing(std::make_shared<FileApp>(dir / "nope.mp4"));
  auto res2 = missing.client().get("/v");
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->status, 404);
}

}  // namespace
}  // namespace skarvel
