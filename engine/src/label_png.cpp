#include "skarvel/label_png.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "skarvel/errors.h"
#include "skarvel/tools.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// One FreeType library and one Cairo font face per font file for the whole
// process. Cairo keeps recently used fonts in caches of its own beyond the
// last reference we hold, so neither the faces nor the library that made
// them are ever released; Cairo serialises its use of each face itself.
std::mutex g_font_mutex;  // guards g_library and g_faces

FT_Library g_library = nullptr;
std::map<std::string, cairo_font_face_t*> g_faces;

const cairo_user_data_key_t kFtFaceKey{};

void done_ft_face(void* face) { FT_Done_Face(static_cast<FT_Face>(face)); }

cairo_font_face_t* font_face(const fs::path& font) {
  std::lock_guard<std::mutex> lock(g_font_mutex);
  const auto found = g_faces.find(font.string());
  if (found != g_faces.end()) return found->second;
  if (!g_library && FT_Init_FreeType(&g_library) != 0) {
    g_library = nullptr;
    throw Error("Cannot start the font engine");
  }
  FT_Face face = nullptr;
  if (FT_New_Face(g_library, font.c_str(), 0, &face) != 0) {
    throw Error("Cannot load font " + font.string());
  }
  cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(face, 0);
  // The FreeType face must live as long as the Cairo face that draws with it.
  if (cairo_font_face_set_user_data(cairo_face, &kFtFaceKey, face, done_ft_face) !=
      CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cairo_face);
    FT_Done_Face(face);
    throw Error("Cannot load font " + font.string());
  }
  g_faces.emplace(font.string(), cairo_face);
  return cairo_face;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

void check(cairo_status_t status, const std::string& what) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw Error(what + ": " + cairo_status_to_string(status));
  }
}

// Ink extents of `text` with the label font at `font_px`, relative to the
// baseline origin (Cairo's convention).
cairo_text_extents_t text_extents(cairo_t* cr, const std::string& text, int font_px) {
  cairo_set_font_face(cr, font_face(find_font()));
  cairo_set_font_size(cr, font_px);
  cairo_text_extents_t ext{};
  cairo_text_extents(cr, text.c_str(), &ext);
  check(cairo_status(cr), "Cannot draw label text");
  return ext;
}

struct Ink {
  InkBox box;          // relative to the top-left of the line
  double ascent = 0;   // baseline below the top of the line
  cairo_text_extents_t ext{};
};

Ink measure(cairo_t* cr, const std::string& text, int font_px) {
  Ink ink;
  ink.ext = text_extents(cr, text, font_px);
  cairo_font_extents_t fext{};
  cairo_font_extents(cr, &fext);
  ink.ascent = fext.ascent;
  const double left = ink.ext.x_bearing;
  const double top = ink.ascent + ink.ext.y_bearing;
  ink.box.left = static_cast<int>(std::floor(left));
  ink.box.top = static_cast<int>(std::floor(top));
  ink.box.right = static_cast<int>(std::ceil(left + ink.ext.width));
  ink.box.bottom = static_cast<int>(std::ceil(top + ink.ext.height));
  if (ink.ext.width <= 0 || ink.ext.height <= 0) ink.box = {};  // nothing inked
  return ink;
}

Context scratch_context(Surface& surface) {
  surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  Context cr(cairo_create(surface.get()));
  check(cairo_status(cr.get()), "Cannot draw label");
  return cr;
}

}  // namespace

LabelLayout _label_layout(int video_width) {
  const int s = std::max(36, video_width / 28);
  return {s, s, s / 2};
}

InkBox _measure_label_text(const std::string& text, int font_px) {
  Surface surface;
  Context cr = scratch_context(surface);
  return measure(cr.get(), text, font_px).box;
}

std::pair<int, int> make_label_png(const std::string& text, const fs::path& output,
                                   int video_width) {
  const LabelLayout layout = _label_layout(video_width);
  Ink ink;
  {
    Surface scratch;
    Context cr = scratch_context(scratch);
    ink = measure(cr.get(), text, layout.font_px);
  }
  const int width = (ink.box.right - ink.box.left) + 2 * layout.pad_x;
  const int height = (ink.box.bottom - ink.box.top) + 2 * layout.pad_y;

  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  check(cairo_surface_status(surface.get()), "Cannot draw label");
  Context cr(cairo_create(surface.get()));
  cairo_t* c = cr.get();

  // Rounded box over the whole image, black at alpha 160.
  const double r = height / 4;
  cairo_new_sub_path(c);
  cairo_arc(c, width - r, r, r, -M_PI / 2, 0);
  cairo_arc(c, width - r, height - r, r, 0, M_PI / 2);
  cairo_arc(c, r, height - r, r, M_PI / 2, M_PI);
  cairo_arc(c, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(c);
  cairo_set_source_rgba(c, 0, 0, 0, 160.0 / 255.0);
  cairo_fill(c);

  // Ink starts exactly pad_x from the left and pad_y from the top.
  cairo_set_font_face(c, font_face(find_font()));
  cairo_set_font_size(c, layout.font_px);
  cairo_set_source_rgba(c, 1, 1, 1, 1);
  cairo_move_to(c, layout.pad_x - ink.box.left, layout.pad_y - ink.box.top + ink.ascent);
  cairo_show_text(c, text.c_str());
  check(cairo_status(c), "Cannot draw label text");
  cairo_surface_flush(surface.get());

  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
  }
  check(cairo_surface_write_to_png(surface.get(), output.c_str()),
        "Cannot write label " + output.string());
  return {width, height};
}

}  // namespace skarvel
