#pragma once
// The engine's view of one game folder: opening it for editing, which files
// are rendered where, and how a clip's scene number is derived.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel/process.h"
#include "skarvel/jobs.h"

namespace skarvel {

class SidecarStore;
struct Defaults;

inline constexpr const char* OUTPUT_DIR_NAME = ".output";
inline constexpr const char* OUTPUT_NAME = "output.mp4";

// What open_project hands every front end. The store is shared: the front
// end, its render jobs and its request threads all use this one object.
struct OpenProject {
  std::filesystem::path game_dir;    // absolute, links resolved
  std::filesystem::path output_dir;  // game_dir/.output
  std::filesystem::path cache_dir;   // game_dir/.cache
  std::shared_ptr<SidecarStore> store;
  std::vector<std::filesystem::path> clips;  // source clips, sorted by name
  // Problems the user should see that did not stop the open (a clip left
  // out because its name cannot be kept in clips.json).
  std::vector<std::string> warnings;
};

// Prepares a game folder for editing: creates .cache and .output, loads
// clips.json, moves a stray root output.mp4 into .output, removes what a
// killed or crashed render left (temporaries, the join's lists; never what
// a live render of any process or machine is writing), registers every source clip
// (seeding POIs of new ones from a parallel probe whose results are kept in
// .cache for the next open) and saves the store once. A video file whose
// name is not UTF-8 text is left out with a warning. Throws NotFoundError "Project dir not found: <path>" for a
// missing folder; a malformed clips.json fails the open with the store's
// InputError, and nothing beyond the two folders is created then. Setting
// `cancel` stops the probes: the open throws CancelledError without saving
// the store (a front end closing while a game opens).
OpenProject open_project(const std::filesystem::path& folder, const CancelFlag* cancel = nullptr);

// The game name made safe for a file name; empty when there is no usable name.
std::string _slugify(std::string_view name);

// <output>/<slug>/<slug>_master.mp4, or <output>/output.mp4 without a slug.
std::filesystem::path _master_output_path(const std::filesystem::path& output_dir,
                                          const Defaults& defaults);

// <output>/<slug>/scenes/<slug>_sceneNN_<stem>.mp4, or
// <output>/scenes/sceneNN_<stem>.mp4 without a slug.
std::filesystem::path _trimmed_clip_path(const std::filesystem::path& output_dir,
                                         const Defaults& defaults, int scene_number,
                                         const std::string& stem);

// "NN" with at least two digits.
std::string scene_number_text(int scene_number);

// Both below count only records whose file is a source clip in the game
// folder (the store's folder) now; other records stay in clips.json.
//
// 1-based number of the clip's scene: its place among the enabled clips with
// POIs in reel order, else among all clips, else 1.
int _scene_index(SidecarStore& store, const std::string& filename);

// File names of the clips that make up the reel: enabled, with at least one
// POI, in ascending `order` (stable).
std::vector<std::string> reel_clip_names(SidecarStore& store);

// The clips the user ticked for the reel that it leaves out, in reel order,
// each with its reason: "no POIs" for a clip without one; for a clip with
// POIs whose file is not a source clip of the game folder now, "file
// missing", or "not a video file" for a name that is now a folder, a hidden
// or another file.
std::vector<LeftOutClip> reel_left_out(SidecarStore& store);

}  // namespace skarvel
