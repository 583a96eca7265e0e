#pragma once
// The text labels burned into scenes: white bold text on a rounded,
// translucent black box, written as RGBA PNG images. Drawn with the font
// rasteriser and PNG writer of the header-only stb libraries, which build
// for every system.
#include <filesystem>
#include <string>
#include <utility>

namespace skarvel {

// Changes whenever the drawer's pixels change for the same text and width,
// so that work cached with older label images is not reused.
inline constexpr int LABEL_DRAWER_VERSION = 2;

// Sizes of a label for a source video `video_width` pixels wide: font size
// S = max(36, W / 28) pixels, horizontal inner margin S, vertical S / 2.
struct LabelLayout {
  int font_px = 0;
  int pad_x = 0;
  int pad_y = 0;
};
LabelLayout _label_layout(int video_width);

// Tight ink box of `text` at `font_px` pixels in the label font, relative to
// the pen at the top-left of the line; right - left and bottom - top are
// the ink's width and height.
struct InkBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
InkBox _measure_label_text(const std::string& text, int font_px);

// What the pixels of a label depend on besides its text, width and font:
// the drawer's version (its rasteriser is compiled in, so nothing loaded
// at run time changes them).
std::string label_drawer_identity();

// Draws `text` as a label for a video `video_width` pixels wide into the PNG
// `output` (creating its folder) and returns the image's (width, height):
// the ink box plus the layout's margins on each side. Throws Error when no
// font is found, the text cannot be drawn, or the file cannot be written.
std::pair<int, int> make_label_png(const std::string& text, const std::filesystem::path& output,
                                   int video_width);

}  // namespace skarvel
