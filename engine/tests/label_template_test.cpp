#include <gtest/gtest.h>

#include "skarvel/errors.h"
#include "skarvel/label_template.h"

namespace {

using skarvel::format_label_template;

// What stored templates give for scenes 7, 12 and 255. Every row except
// the alternate form ("#") was written by the hand-made formatter this one
// replaced, so a user's template keeps its labels.
TEST(LabelTemplate, StoredTemplatesKeepTheirLabels) {
  struct Row {
    const char* tpl;
    const char* n7;
    const char* n12;
    const char* n255;
  };
  const Row rows[] = {
      {"Rally {n}", "Rally 7", "Rally 12", "Rally 255"},
      {"{n:02d}", "07", "12", "255"},
      {"{{n}}", "{n}", "{n}", "{n}"},
      {"{{{n}}}", "{7}", "{12}", "{255}"},
      {"}}{{", "}{", "}{", "}{"},
      {"{n}{n:03}", "7007", "12012", "255255"},
      {"{n:}", "7", "12", "255"},
      {"{n:d}", "7", "12", "255"},
      {"{n:3d}", "  7", " 12", "255"},
      {"{n:0}", "7", "12", "255"},
      {"{n:00}", "7", "12", "255"},
      // Alignment and fill.
      {"{n:>4}", "   7", "  12", " 255"},
      {"{n:<4}|", "7   |", "12  |", "255 |"},
      {"{n:^5}|", "  7  |", " 12  |", " 255 |"},
      {"{n:*^6}", "**7***", "**12**", "*255**"},
      {"{n:-^7}", "---7---", "--12---", "--255--"},
      {"{n:+^7}", "+++7+++", "++12+++", "++255++"},
      {"{n:x<4}", "7xxx", "12xx", "255x"},
      {"{n:0>3}", "007", "012", "255"},
      {"{n:=>3}", "==7", "=12", "255"},
      {"{n:{<4}", "7{{{", "12{{", "255{"},
      {"{n:5<}", "7", "12", "255"},
      // A '0' after an alignment leaves the fill as it is.
      {"{n:<05}|", "7    |", "12   |", "255  |"},
      {"{n:^05}|", "  7  |", " 12  |", " 255 |"},
      {"{n:>05}", "    7", "   12", "  255"},
      // '=' pads between the sign and the digits.
      {"{n:=5}", "    7", "   12", "  255"},
      {"{n:0=5}", "00007", "00012", "00255"},
      {"{n:*=+6}", "+****7", "+***12", "+**255"},
      {"{n:= 6}", "     7", "    12", "   255"},
      {"{n:+05}", "+0007", "+0012", "+0255"},
      // Sign.
      {"{n:+d}", "+7", "+12", "+255"},
      {"{n:+}", "+7", "+12", "+255"},
      {"{n: d}", " 7", " 12", " 255"},
      {"{n:-d}", "7", "12", "255"},
      {"{n:<+5}|", "+7   |", "+12  |", "+255 |"},
      // Bases.
      {"{n:x}", "7", "c", "ff"},
      {"{n:X}", "7", "C", "FF"},
      {"{n:o}", "7", "14", "377"},
      {"{n:b}", "111", "1100", "11111111"},
      {"{n:08b}", "00000111", "00001100", "11111111"},
      {"{n:05x}", "00007", "0000c", "000ff"},
      // New: the alternate form, as libfmt writes it.
      {"{n:#x}", "0x7", "0xc", "0xff"},
      {"{n:*=#6x}", "0x***7", "0x***c", "0x**ff"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_label_template(row.tpl, 7), row.n7) << row.tpl;
    EXPECT_EQ(format_label_template(row.tpl, 12), row.n12) << row.tpl;
    EXPECT_EQ(format_label_template(row.tpl, 255), row.n255) << row.tpl;
  }
}

// Templates that cannot make a label fail with the message they always
// gave, naming the template and what is wrong with it.
TEST(LabelTemplate, UnusableTemplatesSayWhy) {
  const std::pair<const char*, const char*> rows[] = {
      {"{name}", "unknown field {name}; only {n} is available"},
      {"{}", "unknown field {}; only {n} is available"},
      {"{0}", "unknown field {0}; only {n} is available"},
      {"{n!r}", "unknown field {n!r}; only {n} is available"},
      {"{ n}", "unknown field { n}; only {n} is available"},
      {"{", "unmatched '{'"},
      {"Scene {n", "unmatched '{'"},
      {"}", "single '}'"},
      {"a}b", "single '}'"},
      {"{n:q}", "unsupported format \"q\" for {n}"},
      {"{n:c}", "unsupported format \"c\" for {n}"},
      {"{n:dd}", "unsupported format \"dd\" for {n}"},
      {"{n:2.5f}", "unsupported format \"2.5f\" for {n}"},
      {"{n:1001}", "unsupported format \"1001\" for {n}"},
      {"{n:{}}", "unsupported format \"{\" for {n}"},
      {"{n:{w}}", "unsupported format \"{w\" for {n}"},
      {"{n:,}", "unsupported format \",\" for {n}"},
      {"{n:3+}", "unsupported format \"3+\" for {n}"},
      {"{n:L}", "unsupported format \"L\" for {n}"},
      {"{n:s}", "unsupported format \"s\" for {n}"},
  };
  for (const auto& [tpl, why] : rows) {
    try {
      format_label_template(tpl, 7);
      ADD_FAILURE() << tpl << " was formatted";
    } catch (const skarvel::InputError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot format the label template \"" + std::string(tpl) + "\": " + why);
    }
  }
  // The widest field allowed still formats.
  EXPECT_EQ(format_label_template("{n:1000}", 7).size(), 1000u);
}

}  // namespace
