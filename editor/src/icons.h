#pragma once
// Transport and toolbar icons drawn as vector shapes. Qt's stock media icons
// are dark and vanish on the dark theme, and symbol glyphs are missing from
// some Linux font sets; drawn shapes look the same everywhere.
//
// Every icon holds a 64 x 64 Normal pixmap in the requested colour and a
// Disabled pixmap in the theme's muted colour.
#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "theme.h"

namespace skarvel::editor::icons {

// Side of the square every icon is drawn on, in pixels.
inline constexpr int SIZE = 64;

QIcon play(const QColor& color = theme::color(theme::TEXT));
QIcon pause(const QColor& color = theme::color(theme::TEXT));
QIcon step_back(const QColor& color = theme::color(theme::TEXT));
QIcon step_forward(const QColor& color = theme::color(theme::TEXT));
QIcon prev_clip(const QColor& color = theme::color(theme::TEXT));
QIcon next_clip(const QColor& color = theme::color(theme::TEXT));
QIcon reload(const QColor& color = theme::color(theme::TEXT));

// The application's own icon at `size` x `size` pixels: the play triangle in
// the dark accent-text colour on a rounded accent square.
QPixmap app_icon(int size);
// The same icon as an SVG document (for desktop entries).
QByteArray app_icon_svg();

}  // namespace skarvel::editor::icons
