#include "skarvel/project.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "skarvel/errors.h"
#include "skarvel/json_util.h"
#include "skarvel/platform/files.h"
#include "skarvel/probe.h"
#include "skarvel/render_pieces.h"
#include "skarvel/sidecar.h"
#include "skarvel/source_clip.h"
#include "skarvel/platform/names.h"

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

// What a render killed or crashed left under .cache/scenes, .cache/pieces
// and .output, and nothing a live render of any process or machine is
// writing:
// - hidden temporaries ".<stem>.<host>@<pid>-<tid>.part<ext>" (pieces and
//   published files): of this machine when their process is gone, of
//   another machine when nobody has written to them for
//   FOREIGN_WRITER_STALE_S;
// - hidden temporaries ".<stem>.<pid>-<tid>.part<ext>" (hidden_part_path,
//   which names no machine): when no process of this machine has that id
//   and either no render holds a lease on the game or nobody has written to
//   them for FOREIGN_WRITER_STALE_S;
// - the join's lists beside a master (".concat.txt", ".ffmetadata.txt")
//   when no render holds a lease on the game.
void remove_render_leftovers(const OpenProject& project) {
  const bool rendering = PieceStore(project.cache_dir).has_live_lease();
  const auto now = fs::file_time_type::clock::now();
  const std::string host = _host_token();
  const auto pid_gone = [](const std::string& digits) {
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const long pid = std::stol(digits);
    return pid > 0 && !process_alive(pid);
  };
  const auto is_leftover = [&](const fs::path& file) {
    const std::string name = file.filename().string();
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    const bool stale =
        !ec && std::chrono::duration<double>(now - written).count() > FOREIGN_WRITER_STALE_S;
    if (name.ends_with(".concat.txt") || name.ends_with(".ffmetadata.txt")) return !rendering;
    const auto part = name.rfind(".part");
    if (name.empty() || name[0] != '.' || part == std::string::npos) return false;
    const auto dot = name.rfind('.', part - 1);
    if (dot == std::string::npos || dot == 0) return false;
    const std::string owner = name.substr(dot + 1, part - dot - 1);
    const auto at = owner.find('@');
    const auto dash = owner.find('-', at == std::string::npos ? 0 : at + 1);
    if (dash == std::string::npos) return false;
    if (at != std::string::npos) {
      if (owner.substr(0, at) != host) return stale;
      return pid_gone(owner.substr(at + 1, dash - at - 1));
    }
    return pid_gone(owner.substr(0, dash)) && (!rendering || stale);
  };
  for (const fs::path& root :
       {project.cache_dir / "scenes", project.cache_dir / PIECES_DIR_NAME, project.output_dir}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
      std::error_code rm;
      if (is_leftover(it->path())) fs::remove(it->path(), rm);
    }
  }
}

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) throw Error("Cannot create " + dir.string() + ": " + ec.message());
}

}  // namespace

OpenProject open_project(const fs::path& folder, const CancelFlag* cancel) {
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
    if (_is_source_clip(entry)) {
      project.clips.push_back(entry);
    } else if (is_unnamable_clip(entry)) {
      // clips.json (UTF-8 text) cannot name it, so its edits could never
      // be found again: it stays out of the game rather than gaining a new
      // record on every open.
      const std::string name = entry.filename().string();
      project.warnings.push_back(
          "Left out " + displayable_name(name) +
          (is_valid_utf8(name) ? ": its file name holds \"\\\", \":\" or a control character, which other systems "
                                 "cannot use in a file name; rename it to edit it"
                               : ": its file name is not UTF-8 text; rename it to edit it"));
    }
  }
  remove_render_leftovers(project);

  // New clips get their order numbers in name order after the known ones;
  // a clip that cannot be probed is registered without seeded POIs. Probe
  // results kept in .cache spare a reopen every ffprobe run.
  for (const auto& result : probe_many_kept(project.cache_dir, project.clips, cancel)) {
    const std::string name = result.path.filename().string();
    if (result.ok()) project.store->ensure_clip(name, result.info->duration);
    else project.store->ensure_clip(name);
  }
  project.store->save();
  return project;
}

namespace {

// The clips in reel order whose file is a source clip of the game folder
// now: a record whose file left the folder stays in clips.json but never
// takes part in a reel (no editor lists it, so nobody could untick it).
std::vector<ClipState> clips_on_disk(const SidecarStore& store) {
  const fs::path game_dir = store.path().parent_path();
  std::vector<ClipState> clips = store.clips_by_order();
  std::erase_if(clips, [&](const ClipState& clip) { return !_is_source_clip(game_dir / path_from_utf8(clip.filename)); });
  return clips;
}

}  // namespace

int _scene_index(SidecarStore& store, const std::string& filename) {
  const std::vector<ClipState> clips = clips_on_disk(store);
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
  for (const auto& clip : clips_on_disk(store)) {
    if (clip.enabled && !clip.pois.empty()) names.push_back(clip.filename);
  }
  return names;
}

std::vector<LeftOutClip> reel_left_out(SidecarStore& store) {
  const fs::path game_dir = store.path().parent_path();
  std::vector<LeftOutClip> left_out;
  for (const auto& clip : store.clips_by_order()) {
    if (!clip.enabled) continue;
    const fs::path file = game_dir / path_from_utf8(clip.filename);
    if (_is_source_clip(file)) {
      if (clip.pois.empty()) left_out.push_back({clip.filename, "no POIs"});
      continue;
    }
    if (clip.pois.empty()) continue;
    std::error_code ec;
    left_out.push_back({clip.filename, fs::exists(file, ec) ? "not a video file" : "file missing"});
  }
  return left_out;
}

}  // namespace skarvel
