#pragma once
// The desktop editor's command line. Hand-written rather than CLI11 (used
// by the other commands) because the editor's rules are those of a
// forgiving GUI launcher: unambiguous prefixes of long options ("--lib"),
// unknown arguments ignored silently, and a hidden option left out of the
// help; CLI11 2.1 has no prefix matching.
#include <optional>
#include <string>
#include <vector>

namespace skarvel::editor {

inline constexpr const char* PROGRAM_NAME = "skarvel-editor";

struct CommandLine {
  std::optional<std::string> library;    // the --library value, "~" not yet expanded
  std::optional<std::string> self_test;  // the report path of --self-test
  bool help = false;
  std::optional<std::string> error;      // a usage error: exit 2 with usage() + error
};

// Parses the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage line and the option list (the hidden self-test left out).
std::string usage_text();
// "usage: skarvel-editor [-h] [--library DIR]\n"
std::string usage_line();

}  // namespace skarvel::editor
