/*
 * Checks label pictures down to single pixels. The tests measure a text with _measure_label_text,
 * add the margins to get the expected size, and compare that with what make_label_png returns and,
 * in one test, with the decoded file. Decoding uses stb_image, compiled in here as a static copy
 * that reads only PNG, so the writer is not checked against itself.
 */
#include "skarvel/label_png.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <cstdint>
#include <string>

#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

TEST(LabelPng, LayoutFollowsTheVideoWidth) {
  struct Case {
    int width, font, pad_x, pad_y;
  };
  // The rows fit width / 28 rounded down, but at least 36: 1920 / 28 = 68.57 gives 68, and 720 /
  // 28 = 25.7 is raised to 36. pad_x equals the font size and pad_y is half of it rounded down, so
  // 45 gives 22.
  for (const auto& c : {Case{3840, 137, 137, 68}, Case{1920, 68, 68, 34}, Case{1280, 45, 45, 22},
                        Case{720, 36, 36, 18}, Case{160, 36, 36, 18}}) {
    const LabelLayout l = _label_layout(c.width);
    EXPECT_EQ(l.font_px, c.font) << c.width;
    EXPECT_EQ(l.pad_x, c.pad_x) << c.width;
    EXPECT_EQ(l.pad_y, c.pad_y) << c.width;
  }
}

struct Rgba {
  int width = 0, height = 0;
  std::string pixels;
  const unsigned char* at(int x, int y) const {
    // Rows are stored one after another with four bytes per pixel: in an image 10 wide, (2, 1)
    // starts at byte 4 * (10 + 2) = 48. Nothing is checked, so x and y must lie inside the image.
    return reinterpret_cast<const unsigned char*>(pixels.data()) + 4 * (y * width + x);
  }
};

// Header fields straight from the file, pixels decoded by a PNG reader of
// its own.
Rgba read_png(const fs::path& png) {
  const std::string bytes = test::read_text(png);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // PNG numbers have the highest byte first. The cast matters where char is signed: a byte from
    // 0x80 up would otherwise spread its sign bits over v.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int>(v);
  };
  Rgba img;
  // The signature takes 8 bytes and the header chunk's length and type 8 more, so the width starts
  // at byte 16 and the height at 20.
  img.width = be32(16);
  img.height = be32(20);
  EXPECT_EQ(bytes[24], 8);  // bit depth
  EXPECT_EQ(bytes[25], 6);  // RGBA
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  EXPECT_NE(pixels, nullptr);
  // ASSERT_ macros cannot be used in a function that returns a value. After a failed decode the
  // pixels stay empty, and the caller's size check stops the test.
  if (pixels != nullptr) {
    EXPECT_EQ(width, img.width);
    EXPECT_EQ(height, img.height);
    img.pixels.assign(reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(4 * width * height));
    // The decoder's buffer is owned here and freed once its bytes are copied.
    stbi_image_free(pixels);
  }
  return img;
}

TEST(LabelPng, BoxIsInkPlusMarginsWithTheInkPlacedExactly) {
  test::TempDir dir;
  const fs::path out = dir / "labels" / "label_01.png";
  const auto [w, h] = make_label_png("Scene 1", out, 1920);
  const InkBox ink = _measure_label_text("Scene 1", 68);
  EXPECT_EQ(w, ink.right - ink.left + 2 * 68);
  EXPECT_EQ(h, ink.bottom - ink.top + 2 * 34);
  EXPECT_GT(ink.bottom - ink.top, 40);  // capitals and a digit at 68 px
  EXPECT_LT(ink.bottom - ink.top, 68);

  const Rgba img = read_png(out);
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  ASSERT_EQ(img.pixels.size(), static_cast<std::size_t>(4 * w * h));
  EXPECT_LT(img.at(0, 0)[3], 40);  // rounded corner
  const unsigned char* margin = img.at(10, h / 2);
  EXPECT_EQ(margin[0], 0);
  EXPECT_EQ(margin[3], 160);
  // No ink in the margins, some ink on each edge of the ink box.
  auto inked = [&](int x, int y) { return img.at(x, y)[0] > 0; };
  bool left = false, right = false, top = false, bottom = false, white = false;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool in_box = x >= 68 && x < w - 68 && y >= 34 && y < h - 34;
      if (!in_box) {
        // ASSERT stops at the first stray pixel instead of reporting thousands.
        ASSERT_FALSE(inked(x, y)) << x << "," << y;
        continue;
      }
      // The ink box spans x from 68 to w - 69 and y from 34 to h - 35. Ink in each outermost row
      // and column shows that the measured box is tight.
      left |= x == 68 && inked(x, y);
      right |= x == w - 69 && inked(x, y);
      top |= y == 34 && inked(x, y);
      bottom |= y == h - 35 && inked(x, y);
      const unsigned char* p = img.at(x, y);
      white |= p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
    }
  }
  EXPECT_TRUE(left && right && top && bottom);
  EXPECT_TRUE(white);
}

TEST(LabelPng, SmallVideosUseTheMinimumSizeAndEmptyTextIsJustTheBox) {
  test::TempDir dir;
  const auto [w, h] = make_label_png("", dir / "empty.png", 320);
  // With no ink only the margins of the smallest font are left: 2 * 36 = 72 and 2 * 18 = 36.
  EXPECT_EQ(w, 72);
  EXPECT_EQ(h, 36);
  const InkBox small = _measure_label_text("R1", 36);
  const auto [w2, h2] = make_label_png("R1", dir / "r1.png", 160);
  EXPECT_EQ(w2, small.right - small.left + 72);
  EXPECT_EQ(h2, small.bottom - small.top + 36);
}

TEST(LabelPng, TextIsDrawnByCodePoint) {
  // "é" is one glyph with its accent above the "e", not two glyphs of
  // its UTF-8 bytes side by side.
  const InkBox e = _measure_label_text("e", 36);
  const InkBox accented = _measure_label_text("\xc3\xa9", 36);
  // y grows downwards, so a smaller top means that the accent reaches higher.
  EXPECT_LT(accented.top, e.top);
  EXPECT_EQ(accented.bottom, e.bottom);
  // Two glyphs side by side would be about twice as wide as the "e"; the limit is one and a half
  // times.
  EXPECT_LT(accented.right - accented.left, (e.right - e.left) * 3 / 2);
  // Malformed UTF-8 still makes a label.
  test::TempDir dir;
  // The byte 0xff never occurs in UTF-8, and 0xc3 lacks the byte that must follow it. A size above
  // the empty label's 72 by 36 shows that something was drawn.
  const auto [w, h] = make_label_png("R\xff\xc3", dir / "bad.png", 320);
  EXPECT_GT(w, 72);
  EXPECT_GT(h, 36);
}

}  // namespace
}  // namespace skarvel
