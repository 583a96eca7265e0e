/*
 * Locates the static folder and answers requests from it. send_page reads the whole page into
 * memory because it rewrites the asset references in it, and joins the names it gets to the folder
 * as they are. send_static checks the requested path step by step, resolves it and leaves the
 * sending to file_response.
 */
#include "static_files.h"

#include <fstream>
#include <sstream>

#include "http_message.h"

#include "http_util.h"
#include "range.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"

namespace skarvel {

namespace fs = std::filesystem;

// The error_code overloads make a folder that cannot be examined count as absent instead of
// throwing. The last fallback is returned without a check that it exists.
fs::path default_static_dir() {
  std::error_code ec;
  const fs::path exe = own_executable();
  if (!exe.empty()) {
    const fs::path beside = exe.parent_path() / "static";
    if (fs::is_directory(beside, ec)) return beside;
    // Installed as <prefix>/bin/skarvel-video with the files in
    // <prefix>/share/skarvel/static.
    const fs::path installed = exe.parent_path().parent_path() / "share" / "skarvel" / "static";
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(SKARVEL_STATIC_DIR);
}

namespace {

// Compares the paths as text, so both must be resolved beforehand. From root "/s", "/s/a.js" gives
// "a.js" and is inside, while "/t/a.js" gives "../t/a.js" and is not; the root itself does not
// count.
bool inside(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

void send_page(Response& res, const fs::path& static_dir, const std::string& page,
               const std::vector<std::string>& assets) {
  std::ifstream in(static_dir / page, std::ios::binary);
  if (!in) {
    send_error(res, 404);
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string html = buffer.str();
  for (const auto& asset : assets) {
    const auto status = file_status(static_dir / asset);
    if (!status) continue;
    const std::string from = "/static/" + asset;
    const std::string to = from + "?v=" + std::to_string(status->modified_ns / 1'000'000'000);
    // `to` begins with `from`, so the search must resume after the inserted text or it would find
    // the same place forever.
    for (std::size_t pos = html.find(from); pos != std::string::npos; pos = html.find(from, pos + to.size())) {
      html.replace(pos, from.size(), to);
    }
  }
  res.status = 200;
  // The new marks reach the browser only if it fetches the page again.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

void send_static(Response& res, const fs::path& static_dir, const std::string& relative) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(static_dir, ec);
  // Every step of the path is a bare name on every system.
  bool plain = !ec && !relative.empty();
  // "js/app.js" is checked as "js" and "app.js". The "<=" lets a trailing slash yield a last,
  // empty step, so "js/" is not taken for "js".
  for (std::size_t begin = 0; plain && begin <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', begin), relative.size());
    plain = is_plain_file_name(std::string_view(relative).substr(begin, end - begin));
    begin = end + 1;
  }
  if (!plain) {
    send_error(res, 404);
    return;
  }
  // Links are resolved before inside() is asked, so a link leading out of the folder is judged by
  // where it ends.
  const fs::path target = fs::weakly_canonical(root / path_from_utf8(relative), ec);
  if (ec || !inside(root, target) || !fs::is_regular_file(target, ec)) {
    send_error(res, 404);
    return;
  }
  file_response(res, target, media_type_for(target.filename().string()));
}

}  // namespace skarvel
