#pragma once
// The scene label template of a game ("Rally {n}").
#include <string>

namespace skarvel {

// Fills a label template: "{n}" is the scene number, "{{" and "}}" are
// literal braces, and "{n:<format>}" formats the number with a Python-style
// integer format code ([[fill]align][sign][#][0][width][type],
// e.g. "{n:02d}", "{n:>4}", "{n:x}"). Throws InputError naming the template
// for any other field, an unmatched brace or a format that cannot apply to
// a scene number.
std::string format_label_template(const std::string& label_template, int scene_number);

}  // namespace skarvel
