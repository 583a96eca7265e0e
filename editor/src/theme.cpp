/*
 * Fills a style sheet template with the palette's colours and installs it on the application,
 * after the Fusion style and a matching QPalette. The template and the palette read the same
 * constants, so a changed constant reaches both. Widgets that look different from their kind carry
 * a string property such as status="error", which the sheet's selectors match and flag sets.
 */
#include "theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace skarvel::editor::theme {

// Red, green and blue repeat ACCENT here and WARN in SLOW (0x4f is 79, 0x9e is 158, 0xed is 237),
// so a change to either constant has to be made here too. The last number is the opacity out of
// 255: 64 is about 25 percent, 115 about 45.
QColor TRIM() { return QColor(79, 158, 237, 64); }
QColor SLOW() { return QColor(230, 166, 76, 115); }

QString style_sheet() {
  QString css = QStringLiteral(R"css(
QMainWindow, QDialog { background: @BG; }
#Header { background: @PANEL; border-bottom: 1px solid @BORDER; }
#SidePanel { background: @PANEL; }
#Editor { background: @BG; }
QLabel#AppTitle { font-size: 16px; font-weight: 600; }
QLabel.muted, QLabel[muted="true"] { color: @MUTED; }
QLabel[heading="true"] { color: @MUTED; font-size: 11px; font-weight: 600; letter-spacing: 1px; }
QLabel[status="running"] { color: @ACCENT; }
QLabel[status="done"] { color: @ACCENT_2; }
QLabel[status="error"] { color: @DANGER; }
QFrame#Card { background: @PANEL_2; border: 1px solid @BORDER; border-radius: 6px; }
QPushButton { background: @PANEL_2; color: @TEXT; border: 1px solid @BORDER; border-radius: 4px; padding: 6px 12px; }
QPushButton:hover { background: @HOVER; }
QPushButton:disabled { color: @MUTED; }
QPushButton[primary="true"] { background: @ACCENT; border-color: @ACCENT; color: @ON_ACCENT; font-weight: 600; }
QPushButton[primary="true"]:hover { background: @ACCENT_HOVER; }
QPushButton[primary="true"]:disabled { background: @PANEL_2; border-color: @BORDER; color: @MUTED; }
QPushButton[danger="true"] { color: @DANGER; border-color: @DANGER; background: transparent; }
QPushButton[transport="true"] { padding: 6px 10px; min-width: 28px; }
QComboBox, QLineEdit, QDoubleSpinBox, QSpinBox { background: @BG; color: @TEXT; border: 1px solid @BORDER; border-radius: 4px; padding: 4px 6px; }
QComboBox#GamePicker { min-width: 320px; padding: 5px 8px; }
QListWidget { background: @PANEL; border: none; outline: none; }
QScrollArea { background: @PANEL; border: none; }
QProgressBar { background: @BG; border: 1px solid @BORDER; border-radius: 4px; height: 10px; text-align: center; }
QProgressBar::chunk { background: @ACCENT; border-radius: 3px; }
QSplitter::handle { background: @BORDER; }
QToolTip { background: @PANEL_2; color: @TEXT; border: 1px solid @BORDER; }
)css");
  // Longer names first, so "@PANEL" does not eat the start of "@PANEL_2".
  const std::pair<const char*, const char*> names[] = {
      {"@ACCENT_HOVER", ACCENT_HOVER}, {"@ON_ACCENT", ON_ACCENT}, {"@ACCENT_2", ACCENT_2},
      {"@ACCENT", ACCENT},             {"@PANEL_2", PANEL_2},     {"@PANEL", PANEL},
      {"@BORDER", BORDER},             {"@MUTED", MUTED},         {"@TEXT", TEXT},
      {"@DANGER", DANGER},             {"@HOVER", HOVER},         {"@BG", BG},
  };
  // Each pass replaces every occurrence in the whole text. Were "@ACCENT" to go first, "@ACCENT_2"
  // would turn into "#4f9eed_2", which is no colour. A new placeholder that begins with another
  // one's name belongs before it.
  for (const auto& [name, hex] : names) css.replace(QLatin1String(name), QLatin1String(hex));
  // The raw string begins with a line break, which trimmed removes.
  return css.trimmed();
}

void apply(QApplication& app) {
  // The application takes ownership of the style object.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, color(BG));
  p.setColor(QPalette::WindowText, color(TEXT));
  p.setColor(QPalette::Base, color(BG));
  p.setColor(QPalette::AlternateBase, color(PANEL));
  p.setColor(QPalette::Text, color(TEXT));
  p.setColor(QPalette::Button, color(PANEL_2));
  p.setColor(QPalette::ButtonText, color(TEXT));
  p.setColor(QPalette::Highlight, color(ACCENT));
  p.setColor(QPalette::HighlightedText, color(ON_ACCENT));
  p.setColor(QPalette::ToolTipBase, color(PANEL_2));
  p.setColor(QPalette::ToolTipText, color(TEXT));
  p.setColor(QPalette::PlaceholderText, color(MUTED));
  p.setColor(QPalette::Mid, color(BORDER));
  // The calls above name no colour group and so set the disabled colours as well. These two have
  // to come after them, or the muted text would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, color(MUTED));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, color(MUTED));
  app.setPalette(p);
  app.setStyleSheet(style_sheet());
}

void flag(QWidget* widget, const char* name, const QString& value) {
  widget->setProperty(name, value);
  // Selectors such as [status="done"] are matched against the property when the widget is
  // polished, so the new value has to be in place before this.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace skarvel::editor::theme
