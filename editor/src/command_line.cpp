/*
 * Turns the words after the program name into a CommandLine in one pass from left to right, and
 * holds the help texts. A long word is cut at its first '=' and looked up by match_long; it then
 * ends the parse, takes a value or is passed over. Words that match nothing are dropped silently,
 * so a missing value is the one usage error.
 */
#include "command_line.h"

#include <array>
#include <string_view>

namespace skarvel::editor {

namespace {

struct LongOption {
  std::string_view name;
  bool takes_value;
};
constexpr std::array<LongOption, 3> LONG_OPTIONS = {{
    {"--library", true},
    {"--help", false},
    {"--self-test", true},
}};

// The option a long word names: exact, else the only one it is a prefix of.
const LongOption* match_long(std::string_view word) {
  // The sole prefix match so far: "--l" gives --library, while "--" fits more than one name and
  // gives none.
  const LongOption* found = nullptr;
  for (const LongOption& option : LONG_OPTIONS) {
    if (option.name == word) return &option;
    if (option.name.substr(0, word.size()) == word) {
      if (found) return nullptr;  // ambiguous: treated as unknown
      found = &option;
    }
  }
  return found;
}

}  // namespace

std::string usage_line() { return std::string("usage: ") + PROGRAM_NAME + " [-h] [--library DIR]\n"; }

std::string usage_text() {
  return usage_line() +
         "\n"
         "options:\n"
         "  -h, --help     show this help message and exit\n"
         "  --library DIR  games folder (default: $SKARVEL_GAMES_DIR or ~/skarvel_games)\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;  // everything after is positional, and ignored
    if (word == "-h") {
      out.help = true;
      return out;  // help ends the parse, as it ends the program
    }
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;  // unknown: ignored
    const std::size_t eq = word.find('=');
    const std::string_view name = std::string_view(word).substr(0, eq);
    const LongOption* option = match_long(name);
    if (!option) continue;
    if (!option->takes_value) {
      if (eq == std::string::npos) {
        out.help = true;
        return out;
      }
      // "--help=1" is passed over like an unknown word.
      continue;
    }
    // The text after '=' ("--lib=a=b" gives "a=b"), else the next word unless it is longer than
    // one character and starts with '-'. So "--library -" takes "-", while "--library --help" is
    // an error.
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    }
    if (!value) {
      out.error = "argument " + std::string(option->name) + ": expected one argument";
      return out;
    }
    if (option->name == "--library") {
      out.library = *value;
    } else {
      out.self_test = *value;
    }
  }
  // An empty value, as from "--library=", counts as not given.
  if (out.library && out.library->empty()) out.library.reset();
  return out;
}

}  // namespace skarvel::editor
