#pragma once
// What must be true before the editor starts ffmpeg or ffprobe: the user's
// own tools findable by bare name, no console windows for them on Windows,
// and a warning, once and without blocking, when they are missing.
#include <string>
#include <vector>

class QWidget;

namespace skarvel::editor {

// Package-manager folders put in front of PATH on macOS, in this order.
inline constexpr const char* MACOS_EXTRA_PATH[] = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};

// "darwin", "win32" or "linux" (any other system reports its own name).
std::string platform_key();

// The new PATH for `platform`: on "darwin" the extra folders not yet
// present, then the old entries without empty ones; elsewhere unchanged.
std::string prepend_macos_paths(const std::string& path, const std::string& platform);

// On Windows, child processes would get CREATE_NO_WINDOW by default; the
// launcher here is POSIX, where child processes never open a console, so
// this records only that the step ran (applying it twice is harmless).
void hide_child_consoles(const std::string& platform);

// prepend_macos_paths on this process's PATH, then hide_child_consoles.
// Call before anything starts a child process.
void prepare_environment();

// "ffmpeg" and "ffprobe", in this order, when not found on PATH.
std::vector<std::string> missing_tools();

// The plain-text message for a non-empty list of missing tools.
std::string missing_ffmpeg_message(const std::vector<std::string>& missing, const std::string& platform);

// The stderr record: "skarvel-editor: " + the message without blank lines.
std::string missing_ffmpeg_record(const std::string& message);

// The warning box's rich text: the install command in a preformatted
// block and the instructions address as a link.
std::string missing_ffmpeg_html(const std::string& message);

// Checks the tools; when one is missing, writes the record to stderr and
// shows a non-modal warning box over `parent`. True when one was missing.
bool warn_if_ffmpeg_missing(QWidget* parent);

}  // namespace skarvel::editor
