#pragma once
// The editor's one dark look: the palette (shared with the browser editor's
// style sheet, service/static/style.css), the application style sheet, and
// the dynamic-property flags the style sheet keys on.
#include <QColor>
#include <QString>

class QApplication;
class QWidget;

namespace skarvel::editor::theme {

inline constexpr const char* BG = "#0f1115";       // window and field background
inline constexpr const char* PANEL = "#151821";    // header, side panel, lists
inline constexpr const char* PANEL_2 = "#1d2230";  // cards, buttons, tooltips
inline constexpr const char* TEXT = "#e6e9ef";     // text and icons
inline constexpr const char* MUTED = "#7c8398";    // secondary and disabled text
inline constexpr const char* ACCENT = "#4f9eed";   // primary, selection, progress, running
inline constexpr const char* ACCENT_2 = "#67d18a"; // success, tap marks
inline constexpr const char* WARN = "#e6a64c";     // POIs, badges, cancelled
inline constexpr const char* DANGER = "#d8576b";   // errors, danger buttons
inline constexpr const char* BORDER = "#262b3a";   // borders, splitter handles

// Literal colours used beside the palette.
inline constexpr const char* ON_ACCENT = "#0a1828";     // text on accent surfaces
inline constexpr const char* HOVER = "#232938";         // button hover
inline constexpr const char* ACCENT_HOVER = "#65aef0";  // primary button hover
inline constexpr const char* ON_WARN = "#1a1206";       // text on warning surfaces
inline constexpr const char* SELECTED = "#1b2334";      // selected clip row
inline constexpr const char* ON_ACCENT_2 = "#0b1f12";   // text on the success badge

// Ruler shading: the accent and warning colours, translucent.
QColor TRIM();
QColor SLOW();

inline QColor color(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// The application style sheet.
QString style_sheet();

// Fusion, the palette and the style sheet on the whole application. Called
// once before any window exists.
void apply(QApplication& app);

// Sets a dynamic style property and re-polishes the widget so the style
// sheet applies at once (needed when a property changes after showing).
void flag(QWidget* widget, const char* name, const QString& value = QStringLiteral("true"));

}  // namespace skarvel::editor::theme
