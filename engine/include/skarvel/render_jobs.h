#pragma once
// The two kinds of render job: a scene preview of one clip, and the whole
// reel (every scene and a plain trimmed copy of each, then the join).
//
// Renders reuse every piece (interpolated replay, scene, trimmed clip) an
// earlier render made from the same inputs (see render_pieces.h) and make
// the rest on one pool of threads, one ffmpeg each: a scene's replays are
// interpolated each on its own, then the scene is assembled from them.
//
// Job bodies run on the job's own thread (see start_render_job) and report
// everything through the JobState: they never throw, and end the job
// exactly once ("done", "error" or "cancelled").
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "skarvel/jobs.h"
#include "skarvel/label_template.h"
#include "skarvel/project.h"
#include "skarvel/scene_params.h"

namespace skarvel {

class SidecarStore;

using RenderProgress = std::function<void(double)>;

// The scene's own label and one label per replay: none for a count of 0,
// "<base> replay" for 1, "<base> replay 1" ... "<base> replay N" for more.
std::pair<std::string, std::vector<std::string>> _scene_labels(const std::string& base, int count);

// Renders one clip as scene NN into <cache>/scenes/<stem>_sceneNN.mp4 and
// returns that path. The file appears only when complete. Throws the
// first failure; CancelledError when the job's cancel stopped it.
std::filesystem::path _render_single_scene(const std::filesystem::path& game_dir,
                                           const std::filesystem::path& cache_dir,
                                           SidecarStore& store, const std::string& filename,
                                           int scene_number, const RenderProgress& progress,
                                           JobState* job);

// Re-encodes one clip cut to its trim window as the plain deliverable of
// scene NN and returns its path. The file appears only when complete.
std::filesystem::path _render_single_trimmed(const std::filesystem::path& game_dir,
                                             const std::filesystem::path& output_dir,
                                             SidecarStore& store, const std::string& filename,
                                             int scene_number, const RenderProgress& progress,
                                             JobState* job);

// Job bodies. A reel runs up to `max_parallel` ffmpeg at once (0: one per
// core; a GPU encoder still takes two encodes at a time), starts its scenes
// in reel order and, once joined, removes the pieces the game no longer
// keeps. The job record's "reused" counts scenes taken from earlier renders.
void _render_scene_job(const JobPtr& job, const OpenProject& project, const std::string& filename,
                       int scene_number);
void _render_reel_job(const JobPtr& job, const OpenProject& project,
                      const std::vector<std::string>& filenames, int max_parallel = 0);

// What both front ends call to start a render, following the one-render
// rule: the result holds the new job (started) or the running one.
// start_scene_render throws NotFoundError for an unknown clip;
// start_reel_render throws InputError "No enabled clips with POIs set"
// when the reel would be empty (no job is created then).
StartResult start_scene_render(const OpenProject& project, const std::string& filename);
StartResult start_reel_render(const OpenProject& project);

}  // namespace skarvel
