#include "skarvel/render_jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "skarvel/atomic_file.h"
#include "skarvel/chapters.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/probe.h"
#include "skarvel/scene_render.h"
#include "skarvel/sidecar.h"

namespace skarvel {

namespace fs = std::filesystem;

std::pair<std::string, std::vector<std::string>> _scene_labels(const std::string& base, int count) {
  std::vector<std::string> replays;
  if (count == 1) {
    replays.push_back(base + " replay");
  } else {
    for (int i = 1; i <= count; ++i) replays.push_back(base + " replay " + std::to_string(i));
  }
  return {base, replays};
}

namespace {

// Scene parameters from one copy of the clip and the defaults.
SceneParams params_from(const ClipState& clip, const Defaults& defaults, int scene_number) {
  const MergedClip merged = clip.merged(defaults);
  SceneParams params;
  params.pois = merged.pois;
  params.x2 = merged.x2;
  params.y2 = merged.y2;
  params.x3 = merged.x3;
  params.y3 = merged.y3;
  params.slow_mo = merged.slow_mo;
  params.show_label = merged.show_label;
  params.audio_gain_db = merged.audio_gain_db;
  if (merged.label_override && !merged.label_override->empty()) {
    params.label = *merged.label_override;
  } else {
    params.label = format_label_template(defaults.label_template, scene_number);
  }
  return params;
}

}  // namespace

SceneParams _scene_params_for(SidecarStore& store, const std::string& filename, int scene_number) {
  const auto found = store.clip_and_defaults(filename);
  if (!found) throw NotFoundError(filename);
  return params_from(found->first, found->second, scene_number);
}

namespace {

std::string stem_of(const std::string& filename) { return fs::path(filename).stem().string(); }

ProcessRegistry registry_of(JobState* job) {
  if (!job) return {};
  return [job](const ProcessPtr& proc) { job->register_proc(proc); };
}

// Runs `render` into a hidden temporary beside `output` and moves the
// result over `output` only when it succeeded: a cancelled or failed render
// never leaves a half-written file under the final name.
template <typename Render>
void render_into_place(const fs::path& output, Render&& render) {
  fs::create_directories(output.parent_path());
  const fs::path part = hidden_part_path(output);
  try {
    render(part);
    fs::rename(part, output);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

// What one render of a clip works from: its probe, and its scene
// parameters normalised against it together with the defaults they were
// built from (one copy of the store's state). Every render re-probes, which
// costs nothing while the file is unchanged.
struct RenderInputs {
  ClipInfo info;
  SceneParams params;
  Defaults defaults;
};

RenderInputs render_inputs(const fs::path& source, SidecarStore& store,
                           const std::string& filename, int scene_number) {
  ClipInfo info = probe(source);
  auto found = store.clip_and_defaults(filename);
  if (!found) throw NotFoundError(filename);
  SceneParams params =
      params_from(found->first, found->second, scene_number).normalized(info.duration);
  return {info, std::move(params), std::move(found->second)};
}

std::string relative_to(const fs::path& path, const fs::path& base) {
  return path.lexically_relative(base).string();
}

}  // namespace

fs::path _render_single_scene(const fs::path& game_dir, const fs::path& cache_dir,
                              SidecarStore& store, const std::string& filename, int scene_number,
                              const RenderProgress& progress, JobState* job) {
  const fs::path source = game_dir / filename;
  const auto [info, params, defaults] = render_inputs(source, store, filename, scene_number);
  const std::string nn = scene_number_text(scene_number);

  const int replay_count = params.slow_mo ? static_cast<int>(params.pois.size()) : 0;
  const auto [scene_label, replay_labels] = _scene_labels(params.label, replay_count);
  fs::path label_png;
  std::vector<fs::path> replay_pngs;
  if (params.show_label) {
    const fs::path labels = cache_dir / "labels";
    label_png = labels / ("label_" + nn + ".png");
    make_label_png(scene_label, label_png, info.width);
    if (params.slow_mo) {
      for (std::size_t i = 0; i < replay_labels.size(); ++i) {
        const fs::path png =
            labels / ("label_" + nn + "_replay" + scene_number_text(static_cast<int>(i) + 1) + ".png");
        make_label_png(replay_labels[i], png, info.width);
        replay_pngs.push_back(png);
      }
    }
  }

  const double expected = expected_output_duration(params, info.duration);
  const int fps = defaults.output_fps;
  const fs::path output = cache_dir / "scenes" / (stem_of(filename) + "_scene" + nn + ".mp4");
  render_into_place(output, [&](const fs::path& part) {
    render_scene(source, part, params, label_png, replay_pngs, info, fps, progress, expected,
                 registry_of(job));
  });
  return output;
}

fs::path _render_single_trimmed(const fs::path& game_dir, const fs::path& output_dir,
                                SidecarStore& store, const std::string& filename, int scene_number,
                                const RenderProgress& progress, JobState* job) {
  const fs::path source = game_dir / filename;
  const auto [info, params, defaults] = render_inputs(source, store, filename, scene_number);
  const fs::path output =
      _trimmed_clip_path(output_dir, defaults, scene_number, stem_of(filename));
  render_into_place(output, [&](const fs::path& part) {
    render_trimmed(source, part, params, info, defaults.output_fps, progress,
                   expected_trimmed_duration(params, info.duration), registry_of(job));
  });
  return output;
}

namespace {

void end_with_failure(JobState& job, const std::string& text) {
  if (job.cancel_requested()) job.finish_cancelled();
  else job.finish_error(text);
}

}  // namespace

void _render_scene_job(const JobPtr& job, const OpenProject& project, const std::string& filename,
                       int scene_number) {
  try {
    const fs::path scene = _render_single_scene(
        project.game_dir, project.cache_dir, *project.store, filename, scene_number,
        [&](double fraction) { job->set_step_progress(fraction); }, job.get());
    if (job->cancel_requested()) job->finish_cancelled();
    else job->finish_done(relative_to(scene, project.game_dir));
  } catch (const std::exception& e) {
    end_with_failure(*job, e.what());
  } catch (...) {
    end_with_failure(*job, "internal error");
  }
}

namespace {

// Progress of a reel's scene phase. Each scene's fraction runs 0 -> 0.75
// during its encode, 0.75 -> 1 during its trimmed copy; `step` counts
// finished scenes. step_progress is the unfinished scenes' fractions
// divided by the number of scenes that can run at once, which keeps it in
// [0, 1] and makes step + step_progress never decrease: a scene finishing
// adds 1 to step and takes at most 1 / parallel off step_progress. At the
// end it is exactly 0 with step = n, which is where the join starts.
class ReelProgress {
 public:
  ReelProgress(JobState& job, std::size_t scenes, int parallel)
      : job_(job), fractions_(scenes, 0.0), parallel_(std::max(1, parallel)) {}

  void set(std::size_t scene, double fraction) {
    std::lock_guard lock(mutex_);
    if (fractions_[scene] < 0) return;  // already finished
    fractions_[scene] = std::clamp(std::max(fractions_[scene], fraction), 0.0, 1.0);
    publish();
  }

  void finish(std::size_t scene) {
    std::lock_guard lock(mutex_);
    if (fractions_[scene] < 0) return;
    fractions_[scene] = -1.0;  // finished: counted in step, not in step_progress
    ++finished_;
    publish();
  }

 private:
  void publish() {
    double running = 0.0;
    for (double f : fractions_)
      if (f > 0) running += f;
    job_.set_progress(finished_, std::min(1.0, running / parallel_));
  }

  JobState& job_;
  std::mutex mutex_;
  std::vector<double> fractions_;  // -1 marks a finished scene
  int parallel_;
  int finished_ = 0;
};

}  // namespace

namespace {

// A scene's chapter title from the store as the join finds it; a label
// template made unusable meanwhile names the chapter by its number.
std::string scene_chapter_title(SidecarStore& store, const std::string& filename, int number) {
  try {
    return chapter_title(_scene_params_for(store, filename, number), number);
  } catch (const InputError&) {
    return "Scene " + std::to_string(number);
  }
}

}  // namespace

void _render_reel_job(const JobPtr& job, const OpenProject& project,
                      const std::vector<std::string>& filenames, int max_parallel) {
  try {
    const std::size_t n = filenames.size();
    const int workers = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(
                                                                      max_parallel, n)));
    ReelProgress progress(*job, n, workers);
    std::vector<std::optional<fs::path>> scenes(n);
    std::optional<std::string> first_error;
    std::mutex results_mutex;
    std::atomic<std::size_t> next{0};

    auto run_scene = [&](std::size_t index) {
      if (job->cancel_requested()) return;
      const int number = static_cast<int>(index) + 1;
      const fs::path scene = _render_single_scene(
          project.game_dir, project.cache_dir, *project.store, filenames[index], number,
          [&](double f) { progress.set(index, 0.75 * f); }, job.get());
      {
        std::lock_guard lock(results_mutex);
        scenes[index] = scene;
      }
      if (job->cancel_requested()) return;
      _render_single_trimmed(project.game_dir, project.output_dir, *project.store,
                             filenames[index], number,
                             [&](double f) { progress.set(index, 0.75 + 0.25 * f); }, job.get());
      progress.finish(index);
    };

    // Tasks start in list order as workers become free; every submitted
    // task runs to its end even after another failed.
    auto worker = [&] {
      for (std::size_t index; (index = next.fetch_add(1)) < n;) {
        try {
          run_scene(index);
        } catch (const std::exception& e) {
          std::lock_guard lock(results_mutex);
          if (!job->cancel_requested() && !first_error) first_error = e.what();
        } catch (...) {
          std::lock_guard lock(results_mutex);
          if (!job->cancel_requested() && !first_error) first_error = "internal error";
        }
      }
    };
    std::vector<std::thread> pool;
    try {
      for (int i = 0; i < workers; ++i) pool.emplace_back(worker);
    } catch (...) {
      // The threads that started share out every scene; with none at all
      // the scenes render on this thread.
      if (pool.empty()) worker();
    }
    for (auto& t : pool) t.join();

    // A cancel outranks a failure met before it: the user asked to stop.
    if (job->cancel_requested()) {
      job->finish_cancelled();
      return;
    }
    if (first_error) {
      job->finish_error(*first_error);
      return;
    }

    job->set_progress(static_cast<int>(n), 0.0);
    std::vector<fs::path> done;
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < n; ++i) {
      if (!scenes[i]) continue;
      done.push_back(*scenes[i]);
      titles.push_back(scene_chapter_title(*project.store, filenames[i], static_cast<int>(i) + 1));
    }
    const fs::path master = _master_output_path(project.output_dir, project.store->defaults());
    job->set_chapters(join_reel(done, titles, master));
    job->set_step_progress(1.0);
    job->finish_done(relative_to(master, project.game_dir));
  } catch (const std::exception& e) {
    end_with_failure(*job, e.what());
  } catch (...) {
    end_with_failure(*job, "internal error");
  }
}

StartResult start_scene_render(const OpenProject& project, const std::string& filename) {
  if (!project.store->clip(filename)) throw NotFoundError(filename);
  const int number = _scene_index(*project.store, filename);
  auto job = std::make_shared<JobState>("scene", 1, "Preview " + filename);
  return start_render_job(job, [project, filename, number](const JobPtr& j) {
    _render_scene_job(j, project, filename, number);
  });
}

StartResult start_reel_render(const OpenProject& project) {
  const std::vector<std::string> names = reel_clip_names(*project.store);
  if (names.empty()) throw InputError("No enabled clips with POIs set");
  auto job = std::make_shared<JobState>("reel", static_cast<int>(names.size()) + 1,
                                        "Building reel (" + std::to_string(names.size()) +
                                            " scenes)");
  job->set_left_out(reel_left_out(*project.store));
  return start_render_job(job, [project, names](const JobPtr& j) {
    _render_reel_job(j, project, names);
  });
}

}  // namespace skarvel
