#include "skarvel/label_png.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/tools.h"

namespace skarvel {

namespace fs = std::filesystem;

std::string label_drawer_identity() {
  return "label drawer " + std::to_string(LABEL_DRAWER_VERSION);
}

namespace {

// A loaded font file. Read-only once made, so any thread may draw with it.
struct Font {
  std::string bytes;
  stbtt_fontinfo info{};
};

std::mutex g_font_mutex;  // guards g_fonts
// One load per font file for the whole process; fonts are few and small.
std::map<std::string, std::shared_ptr<const Font>> g_fonts;

std::shared_ptr<const Font> load_font(const fs::path& path) {
  std::lock_guard lock(g_font_mutex);
  const auto found = g_fonts.find(path.string());
  if (found != g_fonts.end()) return found->second;
  auto font = std::make_shared<Font>();
  std::ifstream in(path, std::ios::binary);
  font->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const unsigned char*>(font->bytes.data());
  const int offset = in.bad() || font->bytes.empty() ? -1 : stbtt_GetFontOffsetForIndex(data, 0);
  if (offset < 0 || !stbtt_InitFont(&font->info, data, offset)) throw Error("Cannot load font " + path.string());
  g_fonts.emplace(path.string(), font);
  return font;
}

// Unicode code points of UTF-8 text; a malformed sequence becomes U+FFFD.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? lead : extra == 1 ? lead & 0x1f : extra == 2 ? lead & 0x0f : lead & 0x07;
    bool good = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; good && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      good = (next & 0xc0) == 0x80;
      cp = (cp << 6) | (next & 0x3f);
    }
    if (!good) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// The text's coverage (0-255 per pixel) drawn with the pen on the baseline
// at x 0, y 0: glyphs placed at whole-pixel advances, anti-aliased, without
// hinting or kerning. `ink` is the tight box of the pixels with any
// coverage, relative to the top-left of the line.
struct Raster {
  int x0 = 0, y0 = 0;  // where cover[0] lies, relative to the pen
  int width = 0, height = 0;
  std::vector<std::uint8_t> cover;
  InkBox ink;
  bool inked = false;
  int ascent = 0;  // baseline below the top of the line
};

Raster rasterize(const std::string& text, int font_px) {
  const auto font = load_font(find_font());
  const stbtt_fontinfo* info = &font->info;
  const float scale = stbtt_ScaleForMappingEmToPixels(info, static_cast<float>(font_px));
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(info, &ascent, &descent, &gap);

  struct Placed {
    int glyph, pen_x, bx0, by0, bx1, by1;
  };
  std::vector<Placed> glyphs;
  Raster r;
  r.ascent = static_cast<int>(std::lround(ascent * scale));
  int pen = 0, left = 0, top = 0, right = 0, bottom = 0;
  for (const char32_t cp : code_points(text)) {
    Placed p{stbtt_FindGlyphIndex(info, static_cast<int>(cp)), pen, 0, 0, 0, 0, };
    stbtt_GetGlyphBitmapBox(info, p.glyph, scale, scale, &p.bx0, &p.by0, &p.bx1, &p.by1);
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(info, p.glyph, &advance, &bearing);
    pen += static_cast<int>(std::lround(advance * scale));
    if (p.bx1 <= p.bx0 || p.by1 <= p.by0) continue;  // a space
    if (glyphs.empty()) {
      left = p.pen_x + p.bx0, top = p.by0, right = p.pen_x + p.bx1, bottom = p.by1;
    } else {
      left = std::min(left, p.pen_x + p.bx0), top = std::min(top, p.by0);
      right = std::max(right, p.pen_x + p.bx1), bottom = std::max(bottom, p.by1);
    }
    glyphs.push_back(p);
  }
  if (glyphs.empty()) return r;
  r.x0 = left, r.y0 = top, r.width = right - left, r.height = bottom - top;
  r.cover.assign(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height), 0);
  std::vector<unsigned char> bitmap;
  for (const Placed& p : glyphs) {
    const int w = p.bx1 - p.bx0, h = p.by1 - p.by0;
    bitmap.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    stbtt_MakeGlyphBitmap(info, bitmap.data(), w, h, w, scale, scale, p.glyph);
    // Overlapping glyphs add up, as one mask.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto& out = r.cover[static_cast<std::size_t>(p.by0 + y - r.y0) * static_cast<std::size_t>(r.width) +
                            static_cast<std::size_t>(p.pen_x + p.bx0 + x - r.x0)];
        out = static_cast<std::uint8_t>(std::min(255, out + bitmap[static_cast<std::size_t>(y * w + x)]));
      }
    }
  }
  // The box is where coverage is, not the outlines' rounded bounds.
  int min_x = r.width, min_y = r.height, max_x = -1, max_y = -1;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      if (r.cover[static_cast<std::size_t>(y * r.width + x)] == 0) continue;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  if (max_x < 0) return r;
  r.inked = true;
  r.ink = {r.x0 + min_x, r.ascent + r.y0 + min_y, r.x0 + max_x + 1, r.ascent + r.y0 + max_y + 1};
  return r;
}

// Share of the pixel (x, y) inside the rounded rectangle that fills a
// width x height image with corner radius `radius`.
double box_coverage(int x, int y, int width, int height, int radius) {
  const bool corner_x = x < radius || x >= width - radius;
  const bool corner_y = y < radius || y >= height - radius;
  if (!corner_x || !corner_y) return 1.0;
  const double cx = x < radius ? radius : width - radius;
  const double cy = y < radius ? radius : height - radius;
  constexpr int kSamples = 16;  // per side
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double dx = x + (sx + 0.5) / kSamples - cx;
      const double dy = y + (sy + 0.5) / kSamples - cy;
      if (dx * dx + dy * dy <= static_cast<double>(radius) * radius) ++inside;
    }
  }
  return static_cast<double>(inside) / (kSamples * kSamples);
}

}  // namespace

fs::path find_font() {
  std::error_code ec;
#if defined(_WIN32)
  // The system's own font folder, wherever Windows is installed.
  if (const wchar_t* windir = _wgetenv(L"WINDIR"); windir != nullptr && *windir != L'\0') {
    for (const wchar_t* name : {L"arialbd.ttf", L"segoeuib.ttf"}) {
      fs::path path = fs::path(windir) / L"Fonts" / name;
      if (fs::is_regular_file(path, ec)) return path;
    }
  }
#endif
  for (const auto candidate : FONT_CANDIDATES) {
    fs::path path(candidate);
    if (fs::is_regular_file(path, ec)) return path;
  }
  throw Error("No bold sans-serif font found; install fonts-dejavu-core");
}

LabelLayout _label_layout(int video_width) {
  const int s = std::max(36, video_width / 28);
  return {s, s, s / 2};
}

InkBox _measure_label_text(const std::string& text, int font_px) { return rasterize(text, font_px).ink; }

std::pair<int, int> make_label_png(const std::string& text, const fs::path& output, int video_width) {
  const LabelLayout layout = _label_layout(video_width);
  const Raster raster = rasterize(text, layout.font_px);
  const InkBox& ink = raster.ink;
  const int width = (ink.right - ink.left) + 2 * layout.pad_x;
  const int height = (ink.bottom - ink.top) + 2 * layout.pad_y;

  // Rounded box over the whole image, black at alpha 160.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  const int radius = height / 4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double a = 160.0 * box_coverage(x, y, width, height, radius);
      rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4 + 3] =
          static_cast<std::uint8_t>(std::lround(a));
    }
  }

  // White text over the box, its ink starting exactly pad_x from the left
  // and pad_y from the top.
  if (raster.inked) {
    const int shift_x = layout.pad_x - ink.left + raster.x0;
    const int shift_y = layout.pad_y - ink.top + raster.ascent + raster.y0;
    for (int y = 0; y < raster.height; ++y) {
      for (int x = 0; x < raster.width; ++x) {
        const int c = raster.cover[static_cast<std::size_t>(y * raster.width + x)];
        if (c == 0) continue;
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y + shift_y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x + shift_x)) * 4];
        // Source over destination; the destination is black.
        const double src = c / 255.0, dst = p[3] / 255.0;
        const double alpha = src + dst * (1 - src);
        const auto white = static_cast<std::uint8_t>(std::lround(255.0 * src / alpha));
        p[0] = p[1] = p[2] = white;
        p[3] = static_cast<std::uint8_t>(std::lround(255.0 * alpha));
      }
    }
  }

  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
  }
  std::string png;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (stbi_write_png_to_func(append, &png, width, height, 4, rgba.data(), width * 4) == 0) {
    throw Error("Cannot draw label");
  }
  // A render may be reading this label while another one (a cancelled job's
  // last worker, another front end on the same game) draws it again: the
  // reader must see a whole picture, never one being rewritten.
  write_file_atomic(output, png, "." + hidden_part_path(output).filename().string());
  return {width, height};
}

}  // namespace skarvel
