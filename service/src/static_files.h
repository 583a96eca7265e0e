#pragma once
// The browser editor's files: its pages (with version marks on their script
// and style sheet, so an edit shows on the next normal reload) and every
// other file of the static folder.
#include <filesystem>
#include <string>
#include <vector>

#include "http_message.h"

namespace skarvel {

// The `static` folder beside the running executable when there is one,
// else the installed one (../share/skarvel/static from the executable's
// folder), otherwise the one in the source tree the service was built from.
std::filesystem::path default_static_dir();

// Answers `page` of the static folder as "text/html" with Cache-Control
// "no-store". Each reference "/static/<asset>" to one of `assets` that
// exists in the folder gets "?v=<modification time in whole seconds>".
// A missing page answers 404.
void send_page(Response& res, const std::filesystem::path& static_dir,
               const std::string& page, const std::vector<std::string>& assets);

// Answers the file at `relative` inside the static folder; anything that is
// not a regular file inside the folder (links followed) answers 404.
void send_static(Response& res, const std::filesystem::path& static_dir,
                 const std::string& relative);

}  // namespace skarvel
