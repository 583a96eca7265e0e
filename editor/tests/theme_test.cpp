// Both front ends look like one product: the browser editor's style sheet
// declares the desktop palette, colour for colour.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "theme.h"

namespace skarvel::editor {
namespace {

// Returns the text between the first "--name:" and the next semicolon, without leading spaces:
// "--bg: #0f1115;" gives "#0f1115". The colon in the key keeps "accent" from matching
// "--accent-2:". A name that is not declared gives an empty string, which equals no colour.
std::string css_variable(const std::string& css, const std::string& name) {
  const std::string key = "--" + name + ":";
  const std::size_t at = css.find(key);
  if (at == std::string::npos) return "";
  std::size_t begin = css.find_first_not_of(' ', at + key.size());
  return css.substr(begin, css.find(';', begin) - begin);
}

TEST(Theme, BrowserStyleSheetSharesThePalette) {
  std::ifstream in(SKARVEL_STATIC_DIR "/style.css");
  ASSERT_TRUE(in) << "no style.css";
  std::stringstream text;
  text << in.rdbuf();
  const std::string css = text.str();
  const std::pair<const char*, const char*> palette[] = {
      {"bg", theme::BG},         {"panel", theme::PANEL},   {"panel-2", theme::PANEL_2},
      {"text", theme::TEXT},     {"muted", theme::MUTED},   {"accent", theme::ACCENT},
      {"accent-2", theme::ACCENT_2}, {"warn", theme::WARN}, {"danger", theme::DANGER},
      {"border", theme::BORDER}, {"on-accent", theme::ON_ACCENT}, {"hover", theme::HOVER},
      {"accent-hover", theme::ACCENT_HOVER}, {"selected", theme::SELECTED},
  };
  // The values are compared as text, so the same colour in capital letters counts as a difference.
  for (const auto& [name, hex] : palette) EXPECT_EQ(css_variable(css, name), hex) << name;
}

TEST(Theme, StyleSheetNamesEveryColour) {
  const std::string sheet = theme::style_sheet().toStdString();
  // A leftover "@" means a placeholder without an entry in the table. It would not reveal a wrong
  // replacement order, which leaves "#4f9eed_HOVER" with no "@" in it; the next check catches
  // that.
  EXPECT_EQ(sheet.find('@'), std::string::npos);
  EXPECT_NE(sheet.find("QPushButton[primary=\"true\"]:hover { background: #65aef0; }"), std::string::npos);
  EXPECT_NE(sheet.find("QLabel[status=\"error\"] { color: #d8576b; }"), std::string::npos);
}

}  // namespace
}  // namespace skarvel::editor
