/*
 * Puts extra package folders on the macOS PATH, looks for ffmpeg and ffprobe, and warns when
 * either is missing. One plain-text message is the source for both the stderr record and the box's
 * HTML, so its wording and blank lines matter to both. The platform is passed in as a string,
 * which lets the text and path functions run for any system on any system. Run prepare_environment
 * before the tool check, so that the check sees the extended PATH.
 */
#include "platform_setup.h"

#include <QByteArray>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "skarvel/process.h"

namespace skarvel::editor {

namespace {

std::atomic<bool> consoles_hidden{false};

// missing_ffmpeg_html finds the command by its layout: a blank line and four spaces before it, a
// blank line and "then" after it. A hint must keep that shape or its pre block is not opened or
// closed.
const char* install_hint(const std::string& platform) {
  if (platform == "darwin") {
    return "Install it with Homebrew:\n\n    brew install ffmpeg\n\nthen restart the editor.";
  }
  if (platform == "win32") {
    return "Install it with winget (in a terminal):\n\n    winget install " SKARVEL_WINGET_FFMPEG_ID
           "\n\nthen sign out and back in (or restart) so the new PATH is picked up, and restart the "
           "editor.";
  }
  return "Install it with your package manager, e.g.:\n\n    sudo apt install ffmpeg\n\nthen restart the "
         "editor.";
}

// The search resumes after the inserted text, so a replacement may contain `from`, but three
// newlines halved by the pair rule still leave two. `from` must not be empty: it would match
// forever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string platform_key() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string prepend_macos_paths(const std::string& path, const std::string& platform) {
  if (platform != "darwin") return path;
  std::vector<std::string> entries;
  std::stringstream in(path);
  for (std::string entry; std::getline(in, entry, ':');) {
    if (!entry.empty()) entries.push_back(entry);
  }
  // Folders already present keep their place: "/usr/local/bin:/usr/bin" becomes
  // "/opt/homebrew/bin:/opt/local/bin:/usr/local/bin:/usr/bin".
  std::vector<std::string> result;
  for (const char* extra : MACOS_EXTRA_PATH) {
    if (std::find(entries.begin(), entries.end(), extra) == entries.end()) result.emplace_back(extra);
  }
  result.insert(result.end(), entries.begin(), entries.end());
  std::string joined;
  for (const std::string& entry : result) joined += (joined.empty() ? "" : ":") + entry;
  return joined;
}

void hide_child_consoles(const std::string& platform) {
  if (platform != "win32") return;
  consoles_hidden.store(true);
}

void prepare_environment() {
  const std::string platform = platform_key();
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "";
  const std::string new_path = prepend_macos_paths(old_path, platform);
  if (new_path != old_path) qputenv("PATH", QByteArray::fromStdString(new_path));
  hide_child_consoles(platform);
}

std::vector<std::string> missing_tools() {
  std::vector<std::string> missing;
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (find_on_path(tool).empty()) missing.emplace_back(tool);
  }
  return missing;
}

std::string missing_ffmpeg_message(const std::vector<std::string>& missing, const std::string& platform) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? " and " : "") + missing[i];
  return "Skarvel Video Editor needs ffmpeg, but " + names + " could not be found.\n\n" +
         install_hint(platform) +
         "\n\nThe editor will open, but clips cannot be read or rendered until ffmpeg is installed.\n"
         "Instructions: " SKARVEL_DOWNLOADS_URL;
}

std::string missing_ffmpeg_record(const std::string& message) {
  std::string text = message;
  replace_all(text, "\n\n", "\n");
  return std::string("skarvel-editor: ") + text + "\n";
}

std::string missing_ffmpeg_html(const std::string& message) {
  std::string text = message;
  // Cuts the plain address line with its newline; the return below adds it again as a link.
  const std::size_t cut = text.rfind("\nInstructions:");
  if (cut != std::string::npos) text.resize(cut);
  // Escaping comes before any tag is inserted, or the tags themselves would be shown as text.
  // toHtmlEscaped leaves single quotes alone, hence the extra replace.
  text = QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#x27;")).toStdString();
  replace_all(text, "\n\n    ", "<pre>    ");
  replace_all(text, "\n\nthen", "</pre>then");
  // Must come last: turning single newlines into breaks earlier would destroy the pairs that the
  // two pre rules look for.
  replace_all(text, "\n", "<br>");
  return text + "<br>Instructions: <a href=\"" SKARVEL_DOWNLOADS_URL "\">" SKARVEL_DOWNLOADS_URL "</a>";
}

bool warn_if_ffmpeg_missing(QWidget* parent) {
  const std::vector<std::string> missing = missing_tools();
  if (missing.empty()) return false;
  const std::string message = missing_ffmpeg_message(missing, platform_key());
  std::cerr << missing_ffmpeg_record(message) << std::flush;
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("ffmpeg is not installed"),
                              QString::fromStdString(missing_ffmpeg_html(message)), QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("FfmpegMissingBox"));
  box->setTextFormat(Qt::RichText);
  box->setWindowModality(Qt::NonModal);
  // Nothing keeps the pointer after show() returns at once, so closing the box is what frees it,
  // even with a null parent.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
  return true;
}

}  // namespace skarvel::editor
