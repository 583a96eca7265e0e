#pragma once
// Names and paths as text: the one conversion between UTF-8 strings and
// paths, and the one check that a name from outside is a bare file name.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

// The path a UTF-8 text names. On Windows the text is converted to the
// system's wide characters (a plain std::string would be read in the local
// code page, so "Café.mp4" would name another file); elsewhere the bytes
// are the name.
std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8 text (the inverse of path_from_utf8).
std::string utf8_from_path(const std::filesystem::path& path);

// The program's own arguments as UTF-8 text, for a command-line parser that
// takes argc and argv. Windows hands main() its arguments in the local code
// page, which loses every character outside it ("東京" becomes "??"); they
// are read from the system's wide command line instead. Elsewhere argv is
// taken as it is.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, char** argv);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;  // into args_, ending with a null pointer
};

// True when `name` is a bare file name on every system this program runs
// on: not empty, not "." or "..", no separator of any system ("/" and "\"),
// no ":" (a drive letter, or a Windows stream name), no NUL or other control
// character, and on Windows neither a device name ("CON", "nul.mp4", "COM1")
// nor a name ending in a dot or a space, which Windows would silently
// change. Clip records and every name taken from a request are checked by
// it, so a name never reaches outside its folder.
bool is_plain_file_name(std::string_view name);

// `path` written as an ffmpeg input or output: an absolute path as it is,
// anything else prefixed with the current folder ("./name"), so that a name
// beginning with "-" or containing ":" is never read as an option or a
// protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

}  // namespace skarvel
