#include "skarvel/project.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "skarvel/sidecar.h"
#include "skarvel/source_clip.h"

namespace skarvel {

namespace fs = std::filesystem;

std::string _slugify(std::string_view name) {
  auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t begin = 0, end = name.size();
  while (begin < end && space(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && space(static_cast<unsigned char>(name[end - 1]))) --end;

  std::string slug;
  bool in_run = false;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (allowed(c)) {
      slug += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {  // every byte of a non-ASCII letter is outside
      slug += '_';
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of('_');
  if (first == std::string::npos) return "";
  slug = slug.substr(first, slug.find_last_not_of('_') - first + 1);
  // Only dots would name the current or the parent folder.
  if (slug.find_first_not_of('.') == std::string::npos) return "";
  return slug;
}

std::string scene_number_text(int scene_number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d", scene_number);
  return buf;
}

fs::path _master_output_path(const fs::path& output_dir, const Defaults& defaults) {
  const std::string slug = _slugify(defaults.game_name);
  if (slug.empty()) return output_dir / OUTPUT_NAME;
  return output_dir / slug / (slug + "_master.mp4");
}

fs::path _trimmed_clip_path(const fs::path& output_dir, const Defaults& defaults, int scene_number,
                            const std::string& stem) {
  const std::string slug = _slugify(defaults.game_name);
  const std::string nn = scene_number_text(scene_number);
  if (slug.empty()) return output_dir / "scenes" / ("scene" + nn + "_" + stem + ".mp4");
  return output_dir / slug / "scenes" / (slug + "_scene" + nn + "_" + stem + ".mp4");
}

}  // namespace skarvel

namespace skarvel {

namespace {

fs::path resolve_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) throw Error("Cannot create " + dir.string() + ": " + ec.message());
}

}  // namespace

OpenProject open_project(const fs::path& folder) {
  const fs::path game_dir = resolve_folder(folder);
  std::error_code ec;
  if (!fs::is_directory(game_dir, ec)) {
    throw NotFoundError("Project dir not found: " + game_dir.string());
  }

  OpenProject project;
  project.game_dir = game_dir;
  project.cache_dir = game_dir / ".cache";
  project.output_dir = game_dir / OUTPUT_DIR_NAME;
  make_dir(project.cache_dir);
  make_dir(project.output_dir);

  project.store = std::make_shared<SidecarStore>(game_dir / "clips.json");

  // The reel of an earlier layout lay beside the clips.
  const fs::path stray_reel = game_dir / OUTPUT_NAME;
  if (fs::is_regular_file(stray_reel, ec)) {
    fs::rename(stray_reel, project.output_dir / OUTPUT_NAME, ec);
    if (ec) throw Error("Cannot move " + stray_reel.string() + " into " + OUTPUT_DIR_NAME + ": " +
                        ec.message());
  }

  std::vector<fs::path> entries;
  for (fs::directory_iterator it(game_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) throw Error("Cannot list " + game_dir.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& entry : entries) {
    if (_is_source_clip(entry)) project.clips.push_back(entry);
  }

  // New clips get their order numbers in name order after the known ones;
  // a clip that cannot be probed is registered without seeded POIs.
  for (const auto& result : probe_many(project.clips)) {
    const std::string name = result.path.filename().string();
    if (result.ok()) project.store->ensure_clip(name, result.info->duration);
    else project.store->ensure_clip(name);
  }
  project.store->save();
  return project;
}

int _scene_index(SidecarStore& store, const std::string& filename) {
  const std::vector<ClipState> clips = store.clips_by_order();
  int position = 0;
  for (const auto& clip : clips) {
    if (!clip.enabled || clip.pois.empty()) continue;
    ++position;
    if (clip.filename == filename) return position;
  }
  position = 0;
  for (const auto& clip : clips) {
    ++position;
    if (clip.filename == filename) return position;
  }
  return 1;
}

std::vector<std::string> reel_clip_names(SidecarStore& store) {
  std::vector<std::string> names;
  for (const auto& clip : store.clips_by_order()) {
    if (clip.enabled && !clip.pois.empty()) names.push_back(clip.filename);
  }
  return names;
}

}  // namespace skarvel
