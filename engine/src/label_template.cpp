#include "skarvel/label_template.h"

#include <fmt/format.h>

#include <cctype>

#include "skarvel/errors.h"

namespace skarvel {

namespace {

// A wider field is a slip of the keyboard, not a label: refused rather
// than drawing thousands of fill characters.
constexpr std::size_t MAX_WIDTH = 1000;

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

InputError template_error(const std::string& tpl, const std::string& why) {
  return InputError("Cannot format the label template \"" + tpl + "\": " + why);
}

// Characters of `body` that come before the digits: a sign, and the base
// prefix "0x"/"0b" of the alternate form.
std::size_t prefix_length(const std::string& body, bool alternate) {
  std::size_t p = !body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == ' ') ? 1 : 0;
  if (alternate && body.size() > p + 2 && body[p] == '0' && std::isalpha(static_cast<unsigned char>(body[p + 1])))
    p += 2;
  return p;
}

// One field's format code applied to the scene number. libfmt
// writes the number (sign, alternate form, base); fill, alignment and width
// are applied here, because libfmt has no '=' alignment (padding between
// the sign and the digits), refuses '{' as a fill, and lets a '0' after an
// explicit alignment replace the fill, where the templates users have
// stored give "7    " for "{n:<05}".
std::string format_number(int n, const std::string& code, const std::string& tpl) {
  auto unsupported = [&] { return template_error(tpl, "unsupported format \"" + code + "\" for {n}"); };
  std::size_t i = 0;
  char fill = ' ';
  char align = 0;
  if (code.size() >= 2 && is_align(code[1])) {
    fill = code[0];
    align = code[1];
    i = 2;
  } else if (!code.empty() && is_align(code[0])) {
    align = code[0];
    i = 1;
  }
  std::string conversion;
  if (i < code.size() && (code[i] == '+' || code[i] == '-' || code[i] == ' ')) conversion += code[i++];
  const bool alternate = i < code.size() && code[i] == '#';
  if (alternate) conversion += code[i++];
  if (i < code.size() && code[i] == '0') {
    // Sign-aware zero padding, unless an alignment was given.
    if (!align) {
      fill = '0';
      align = '=';
    }
    ++i;
  }
  std::size_t width = 0;
  for (; i < code.size() && std::isdigit(static_cast<unsigned char>(code[i])); ++i) {
    width = width * 10 + static_cast<std::size_t>(code[i] - '0');
    if (width > MAX_WIDTH) throw unsupported();
  }
  // Integer presentations only: 'c' would write the character with that
  // code, and anything else (a precision, a second alignment) is a mistake.
  const std::string type = code.substr(i);
  if (!type.empty() && (type.size() > 1 || std::string("dxXob").find(type[0]) == std::string::npos)) {
    throw unsupported();
  }
  conversion += type;

  std::string body;
  try {
    body = fmt::format(fmt::runtime("{n:" + conversion + "}"), fmt::arg("n", n));
  } catch (const fmt::format_error&) {
    throw unsupported();
  }
  if (body.size() >= width) return body;
  const std::size_t pad = width - body.size();
  switch (align ? align : '>') {
    case '<': return body + std::string(pad, fill);
    case '^': return std::string(pad / 2, fill) + body + std::string(pad - pad / 2, fill);
    case '=': {
      const std::size_t p = prefix_length(body, alternate);
      return body.substr(0, p) + std::string(pad, fill) + body.substr(p);
    }
    default: return std::string(pad, fill) + body;
  }
}

}  // namespace

std::string format_label_template(const std::string& tpl, int scene_number) {
  std::string out;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const char c = tpl[i];
    if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw template_error(tpl, "single '}'");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // A field runs to the first '}': a brace inside its format code is
    // part of that code, never a nested field.
    const std::size_t close = tpl.find('}', i + 1);
    if (close == std::string::npos) throw template_error(tpl, "unmatched '{'");
    const std::string field = tpl.substr(i + 1, close - i - 1);
    const std::size_t colon = field.find(':');
    const std::string name = field.substr(0, colon);
    if (name != "n") throw template_error(tpl, "unknown field {" + name + "}; only {n} is available");
    out += format_number(scene_number, colon == std::string::npos ? "" : field.substr(colon + 1), tpl);
    i = close;
  }
  return out;
}

}  // namespace skarvel
