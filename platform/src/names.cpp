/*
 * Carries names between UTF-8 text and the system's path type, and judges or shapes them for use
 * elsewhere. Program arguments are gathered as UTF-8 and offered again as an argv-style array. A
 * name check refuses what could lead out of a folder, with further rules on Windows, and paths for
 * ffmpeg are written so that they read as files.
 */
#include "skarvel/platform/names.h"

#include <algorithm>
#include <array>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace skarvel {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args_.push_back(utf8_from_path(fs::path(wide[i])));
    ::LocalFree(wide);
  }
  if (args_.empty())
#endif
    args_.assign(argv, argv + argc);
  // The pointers lead into the strings, so they are taken only once args_ is complete: growing it
  // could move short strings and leave them dangling.
  for (auto& arg : args_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

namespace {

// Windows reserves these names, with any extension, in every folder.
[[maybe_unused]] bool is_windows_device_name(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" is tested as "nul".
  const std::string_view stem = name.substr(0, name.find('.'));
  std::string upper;
  for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '0' && upper[3] <= '9';
  }
  // COM¹ and friends (superscript digits, UTF-8) are devices as well.
  if (upper.size() == 5 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      static_cast<unsigned char>(upper[3]) == 0xC2) {
    const auto d = static_cast<unsigned char>(upper[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Backslash and colon are refused on every system, so a name accepted on Linux is no path or
    // drive on Windows.
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
  if (bad_char) return false;
#ifdef _WIN32
  // Windows drops trailing dots and spaces, so "a." would open "a".
  if (name.back() == '.' || name.back() == ' ') return false;
  if (is_windows_device_name(name)) return false;
  if (name.find_first_of("<>\"|?*") != std::string_view::npos) return false;
#endif
  return true;
}

std::string ffmpeg_file_arg(const fs::path& path) {
  const std::string text = utf8_from_path(path);
  if (text.empty() || path.is_absolute()) return text;
#ifdef _WIN32
  // "\\server\share" and "C:\..." are absolute above; "\dir" (root of the
  // current drive) and "C:dir" (relative to a drive) are taken as they are.
  if (path.has_root_name() || path.has_root_directory()) return text;
#else
  if (text.front() == '/') return text;
#endif
  // ffmpeg takes a leading dash as an option and text before a colon as a protocol: "-a.mp4"
  // becomes "./-a.mp4".
  return "./" + text;
}

}  // namespace skarvel
