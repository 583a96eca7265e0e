#include "skarvel/render_jobs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "skarvel/atomic_file.h"
#include "skarvel/chapters.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/probe.h"
#include "skarvel/render_pieces.h"
#include "skarvel/scene_render.h"
#include "skarvel/sidecar.h"
#include "skarvel/tools.h"
#include "skarvel/work_progress.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"
#include "task_pool.h"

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

std::string stem_of(const std::string& filename) { return fs::path(filename).stem().string(); }

ProcessRegistry registry_of(JobState* job) {
  if (!job) return {};
  return [job](const ProcessPtr& proc) { job->register_proc(proc); };
}

// Runs `render` into a temporary of its own and commits the result as
// `piece` of `clip` only when it succeeded: a cancelled or failed render
// never leaves a file under a piece's name, and a piece appears only
// flushed, measured and recorded.
template <typename Render>
void make_piece(const PieceStore& pieces, const fs::path& piece, const std::string& clip,
                Render&& render) {
  fs::create_directories(piece.parent_path());
  const fs::path part = PieceStore::part_path(piece);
  try {
    render(part);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  pieces.commit(part, piece, clip);
}

std::string relative_to(const fs::path& path, const fs::path& base) {
  return path.lexically_relative(base).string();
}

// Costs of the pieces in work units of about one encoded output frame.
// Motion interpolation is by far the slowest step; the join copies the
// scenes' streams without encoding them.
constexpr double INTERPOLATED_FRAME_WEIGHT = 8.0;
constexpr double JOIN_FRAME_WEIGHT = 0.02;
// Encoding sessions a GPU encoder is given at once.
constexpr int GPU_ENCODE_SESSIONS = 2;

// What every piece of one render shares: the tools and the font, looked up
// once per render (the versions afresh, so an upgrade under a running
// process keys new bytes anew).
struct RenderTools {
  std::vector<std::string> hwaccel = _decode_hwaccel_args();
  std::vector<std::string> encoder = _video_encoder_args();
  std::vector<std::string> replay_codec = _replay_codec_args();
  std::string versions = _render_tool_versions(uses_x264());
  std::string font = font_identity();

  bool gpu_encoder() const {
    return std::find(encoder.begin(), encoder.end(), "h264_nvenc") != encoder.end();
  }

  bool uses_x264() const {
    for (const auto* args : {&encoder, &replay_codec})
      if (std::find(args->begin(), args->end(), "libx264") != args->end()) return true;
    return false;
  }

  static std::string font_identity() {
    try {
      return content_id(find_font()) + "\n" + label_drawer_identity();
    } catch (const Error&) {
      return {};  // drawing a label fails with the font's own message
    }
  }
};

// The folders and store of a game a render works in.
struct GameDirs {
  fs::path game_dir;
  fs::path output_dir;
  fs::path cache_dir;
  SidecarStore& store;
};

struct PiecePlan {
  fs::path piece;
  bool ok = false;  // there, and checked in this render
  double weight = 0.0;  // cost in work units
};

// Everything one scene of a render needs, decided before any ffmpeg runs:
// its inputs, and for each piece its keyed file (whether it is there and
// whole is checked next).
struct ScenePlan {
  int number = 0;
  std::string filename;
  fs::path source;
  ClipInfo info;
  SceneParams params;
  // The chapter of this scene in a reel: named by the label drawn into it,
  // as read when the scene was planned.
  std::string chapter_title;
  int fps = 60;
  fs::path label_png;
  std::vector<fs::path> replay_pngs;
  std::vector<std::string> replay_labels;
  std::vector<TimeWindow> windows;
  std::vector<PiecePlan> replays;
  std::optional<PiecePlan> scene;  // with the scene wanted
  fs::path scene_name;
  std::optional<PiecePlan> trimmed;  // with the plain trimmed clip wanted
  fs::path trimmed_name;

  // Every piece the scene may use.
  std::vector<fs::path> all_pieces() const {
    std::vector<fs::path> all;
    for (const auto& r : replays) all.push_back(r.piece);
    if (scene) all.push_back(scene->piece);
    if (trimmed) all.push_back(trimmed->piece);
    return all;
  }

  // Records this scene's pieces as its clip's latest version.
  void remember(const PieceStore& store) const {
    std::vector<fs::path> all;
    if (scene) {
      all.push_back(scene->piece);
      for (const auto& r : replays) all.push_back(r.piece);
    }
    if (trimmed) all.push_back(trimmed->piece);
    if (scene) store.remember(filename, all, scene_name, scene->piece);
    else store.remember(filename, all);
  }
};

ScenePlan plan_scene(const GameDirs& dirs, const RenderTools& tools, const PieceStore& pieces,
                     const std::string& filename, int number, bool want_scene, bool want_trimmed) {
  // Keys leave out the decode acceleration: it does not change the bytes.
  const std::vector<std::string> no_hwaccel;
  ScenePlan plan;
  plan.number = number;
  plan.filename = filename;
  plan.source = dirs.game_dir / path_from_utf8(filename);
  plan.info = probe(plan.source);
  auto found = dirs.store.clip_and_defaults(filename);
  if (!found) throw NotFoundError(filename);
  plan.params = clip_scene_params(found->first, found->second, plan.info.duration, number);
  plan.chapter_title = chapter_title(plan.params, number);
  const Defaults& defaults = found->second;
  plan.fps = defaults.output_fps;

  const std::string source_arg = _ffmpeg_file_arg(plan.source);
  std::map<std::string, std::string> stand_ins = {
      {source_arg, "source " + content_id(plan.source)}};
  const fs::path placeholder = "output";
  const std::string nn = scene_number_text(number);

  if (want_scene) {
    const auto& p = plan.params;
    const std::vector<TimeWindow> windows = replay_windows(p, plan.info.duration);
    const int replay_count = static_cast<int>(windows.size());
    std::vector<fs::path> replay_pieces;
    for (const TimeWindow& w : windows) {
      const std::string key =
          _content_key(_replay_render_args(plan.source, placeholder, w, no_hwaccel,
                                           tools.replay_codec),
                       stand_ins, {"replay"}, tools.versions);
      PiecePlan r{pieces.path("replay", key, REPLAY_PIECE_EXT), false,
                  INTERPOLATED_FRAME_WEIGHT * replay_frames(w)};
      stand_ins[_ffmpeg_file_arg(r.piece)] = "replay " + key;
      replay_pieces.push_back(r.piece);
      plan.windows.push_back(w);
      plan.replays.push_back(r);
    }
    plan.replay_labels = _scene_labels(p.label, replay_count).second;
    if (p.show_label) {
      const fs::path labels = dirs.cache_dir / "labels";
      plan.label_png = labels / ("label_" + nn + ".png");
      stand_ins[_ffmpeg_file_arg(plan.label_png)] = "label " + p.label + "\n" + tools.font;
      for (int i = 0; i < replay_count; ++i) {
        const fs::path png = labels / ("label_" + nn + "_replay" + scene_number_text(i + 1) + ".png");
        stand_ins[_ffmpeg_file_arg(png)] =
            "label " + plan.replay_labels[static_cast<std::size_t>(i)] + "\n" + tools.font;
        plan.replay_pngs.push_back(png);
      }
    }
    const std::string key = _content_key(
        _scene_assembly_args(plan.source, placeholder, p, plan.label_png, plan.replay_pngs,
                             replay_pieces, plan.info, plan.fps, no_hwaccel, tools.encoder),
        stand_ins, {"scene"}, tools.versions);
    const double frames = expected_output_duration(p, plan.info.duration) * plan.fps;
    plan.scene = PiecePlan{pieces.path("scene", key, ".mp4"), false, frames};
    plan.scene_name = dirs.cache_dir / "scenes" / (stem_of(filename) + "_scene" + nn + ".mp4");
  }
  if (want_trimmed) {
    const std::string key = _content_key(
        _render_trimmed_args(plan.source, placeholder, plan.params, plan.info, plan.fps,
                             no_hwaccel, tools.encoder),
        stand_ins, {"trimmed"}, tools.versions);
    plan.trimmed = PiecePlan{pieces.path("trim", key, ".mp4"), false,
                             expected_trimmed_duration(plan.params, plan.info.duration) * plan.fps};
    plan.trimmed_name = _trimmed_clip_path(dirs.output_dir, defaults, number, stem_of(filename));
  }
  return plan;
}

void draw_labels(const ScenePlan& plan) {
  if (!plan.params.show_label) return;
  make_label_png(plan.params.label, plan.label_png, plan.info.width);
  for (std::size_t i = 0; i < plan.replay_pngs.size(); ++i)
    make_label_png(plan.replay_labels[i], plan.replay_pngs[i], plan.info.width);
}

// The progress of one render's pieces, handed on after every report
// together with the count of scenes whose every piece is there.
class JobProgress {
 public:
  using Publish = std::function<void(int finished, const WorkProgress::Figures&)>;

  JobProgress(int slots, Publish publish) : work_(slots), publish_(std::move(publish)) {}

  std::size_t add(double cost, std::string what, std::vector<std::size_t> after, bool done) {
    return work_.add(cost, std::move(what), std::move(after), done);
  }
  void start(std::size_t piece) { work_.start(piece), publish(); }
  void set(std::size_t piece, double fraction) { work_.set(piece, fraction), publish(); }
  void finish(std::size_t piece) { work_.finish(piece), publish(); }
  void drop(std::size_t piece) { work_.drop(piece), publish(); }
  void scene_finished() {
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    publish();
  }
  // Every scene is through (made, failed or skipped): the join's step.
  void scene_finished_all(int count) {
    std::lock_guard lock(mutex_);
    finished_ = count;
  }
  void publish() {
    std::lock_guard lock(mutex_);
    if (publish_) publish_(finished_, work_.figures());
  }

 private:
  WorkProgress work_;
  Publish publish_;
  std::mutex mutex_;  // orders the reports handed on
  int finished_ = 0;
};

// What rendering the scenes of a job gave: the scene (or trimmed clip) of
// each file name that got one, and the first failure met.
struct ScenesOutcome {
  std::vector<std::optional<fs::path>> outputs;
  std::optional<std::string> first_error;
  std::vector<std::optional<ScenePlan>> plans;
  std::shared_ptr<JobProgress> progress;
  std::optional<std::size_t> join;  // the join's piece, when asked for
  std::string lease;  // the render's lease on its pieces
};

// Names of the pieces, as the job record's "doing" shows them.
std::string reel_scene_what(int number, std::size_t count) {
  return "scene " + std::to_string(number) + " / " + std::to_string(count);
}
constexpr const char* JOIN_WHAT = "joining the scenes";

// Renders the scenes (and/or trimmed clips) of `filenames`, numbered by
// `numbers`, reusing every piece that is there and whole and making the rest on one
// pool of `workers` threads: replays first, each scene's assembly as soon as
// its replays are there, lower scene numbers first. A scene that fails does
// not stop the others; a cancel stops everything not yet started. With
// `join`, the progress also counts the join that follows.
ScenesOutcome render_scenes(const GameDirs& dirs, const std::vector<std::string>& filenames,
                            const std::vector<int>& numbers, bool want_scene, bool want_trimmed,
                            bool join, int workers, JobState* job,
                            const JobProgress::Publish& publish) {
  const std::size_t n = filenames.size();
  ScenesOutcome outcome;
  outcome.outputs.resize(n);
  outcome.plans.resize(n);
  std::mutex mutex;  // guards outcome.outputs and outcome.first_error
  auto fail = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    if (!(job && job->cancel_requested()) && !outcome.first_error) outcome.first_error = text;
  };
  auto guarded = [&](auto&& body) {
    try {
      body();
      return true;
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("internal error");
    }
    return false;
  };

  const RenderTools tools;
  const PieceStore pieces(dirs.cache_dir);
  for (std::size_t i = 0; i < n; ++i) {
    if (job && job->cancel_requested()) break;
    guarded([&] {
      outcome.plans[i] = plan_scene(dirs, tools, pieces, filenames[i], numbers[i], want_scene,
                                    want_trimmed);
    });
  }

  // Lease every piece the render may use, then check those that are there:
  // a piece is reused only when it is whole. A valid scene needs none of
  // its replays.
  std::vector<fs::path> planned;
  for (const auto& plan : outcome.plans)
    if (plan)
      for (const auto& piece : plan->all_pieces()) planned.push_back(piece);
  if (!guarded([&] { outcome.lease = pieces.lease(planned); })) return outcome;
  // The checks are shared out among the workers, each share checked in as
  // few ffmpeg runs as it takes.
  const auto check_all = [&](const std::vector<PiecePlan*>& all) {
    if (all.empty()) return;
    const std::size_t shares = std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(std::max(1, workers)), all.size()));
    TaskPool checks;
    for (std::size_t k = 0; k < shares; ++k) {
      checks.add(0, false, {}, [&, k] {
        std::vector<PiecePlan*> share;
        for (std::size_t i = k; i < all.size(); i += shares) share.push_back(all[i]);
        std::vector<fs::path> files;
        for (const PiecePlan* p : share) files.push_back(p->piece);
        const std::vector<bool> whole = pieces.check(files);
        for (std::size_t i = 0; i < share.size(); ++i) share[i]->ok = whole[i];
        return true;
      });
    }
    checks.run(workers, workers, [job] { return job && job->cancel_requested(); });
  };
  {
    std::vector<PiecePlan*> first;
    for (auto& plan : outcome.plans) {
      if (!plan) continue;
      if (plan->scene) first.push_back(&*plan->scene);
      if (plan->trimmed) first.push_back(&*plan->trimmed);
    }
    check_all(first);
    std::vector<PiecePlan*> replays;
    for (auto& plan : outcome.plans)
      if (plan && plan->scene && !plan->scene->ok)
        for (auto& r : plan->replays) replays.push_back(&r);
    check_all(replays);
  }

  const int parallel = static_cast<int>(std::min<std::size_t>(
      std::max<std::size_t>(1, n), static_cast<std::size_t>(std::max(1, workers))));
  outcome.progress = std::make_shared<JobProgress>(parallel, publish);
  JobProgress& progress = *outcome.progress;

  // Every piece is known before the first starts, so the progress is a
  // share of the whole job from the start. The join waits for all of them.
  struct PieceIds {
    std::vector<std::size_t> replays;
    std::size_t scene = 0;
    std::size_t trimmed = 0;
  };
  std::vector<PieceIds> ids(n);
  std::vector<std::size_t> all;
  double scene_frames = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!outcome.plans[i]) continue;
    const ScenePlan& plan = *outcome.plans[i];
    const std::string scene_what =
        join ? reel_scene_what(plan.number, n) : std::string("scene");
    // A replay is as good as done when its scene needs no making.
    const bool scene_ok = plan.scene && plan.scene->ok;
    for (const auto& r : plan.replays)
      ids[i].replays.push_back(
          progress.add(r.weight, join ? scene_what : "slow replays", {}, r.ok || scene_ok));
    if (plan.scene) {
      ids[i].scene = progress.add(plan.scene->weight, scene_what, ids[i].replays, scene_ok);
      scene_frames += plan.scene->weight;
    }
    if (plan.trimmed)
      ids[i].trimmed = progress.add(plan.trimmed->weight, join ? scene_what : "trimmed clip", {},
                                    plan.trimmed->ok);
    all.insert(all.end(), ids[i].replays.begin(), ids[i].replays.end());
    if (plan.scene) all.push_back(ids[i].scene);
    if (plan.trimmed) all.push_back(ids[i].trimmed);
  }
  if (join) outcome.join = progress.add(JOIN_FRAME_WEIGHT * scene_frames, JOIN_WHAT, all, false);
  progress.publish();

  // A piece's run as the progress sees it: started when its task starts,
  // finished or dropped when it ends.
  auto tracked = [&](std::size_t piece, auto&& body) {
    progress.start(piece);
    const bool ok = guarded(body);
    if (ok) progress.finish(piece);
    else progress.drop(piece);
    return ok;
  };

  // A replay to make takes the workers no other replay of this render
  // needs: a one-replay preview is interpolated in slices on every core.
  std::size_t replays_to_make = 0;
  for (const auto& plan : outcome.plans)
    if (plan && !(plan->scene && plan->scene->ok))
      for (const auto& r : plan->replays) replays_to_make += r.ok ? 0 : 1;
  const int slices = static_cast<int>(std::max<std::size_t>(
      1, static_cast<std::size_t>(std::max(1, workers)) / std::max<std::size_t>(1, replays_to_make)));

  TaskPool pool;
  const ProcessRegistry registry = registry_of(job);
  for (std::size_t i = 0; i < n; ++i) {
    if (!outcome.plans[i]) continue;
    ScenePlan& plan = *outcome.plans[i];
    const PieceIds& id = ids[i];
    const fs::path output = want_scene ? plan.scene_name : plan.trimmed_name;
    auto done = std::make_shared<std::size_t>(0);  // pieces of this scene still to make
    auto piece_made = [&, i, done, output] {
      bool finished = false;
      {
        std::lock_guard lock(mutex);
        if (--*done == 0) {
          outcome.outputs[i] = output;
          finished = true;
        }
      }
      if (finished) progress.scene_finished();
    };
    std::vector<TaskPool::Id> replay_tasks;
    const bool scene_ok = plan.scene && plan.scene->ok;
    for (std::size_t r = 0; r < plan.replays.size() && !scene_ok; ++r) {
      if (plan.replays[r].ok) continue;
      ++*done;
      const std::size_t piece = id.replays[r];
      replay_tasks.push_back(pool.add(i * 3, false, {}, [&, &plan = plan, r, piece, piece_made] {
        return tracked(piece, [&] {
          make_piece(pieces, plan.replays[r].piece, plan.filename, [&](const fs::path& part) {
            render_replay(plan.source, part, plan.windows[r],
                          [&](double f) { progress.set(piece, f); }, registry, slices);
          });
          piece_made();
        });
      }));
    }
    if (plan.scene && !plan.scene->ok) {
      ++*done;
      const std::size_t piece = id.scene;
      pool.add(i * 3 + 1, true, replay_tasks, [&, &plan = plan, piece, piece_made] {
        return tracked(piece, [&] {
          draw_labels(plan);
          std::vector<fs::path> replay_pieces;
          for (const auto& r : plan.replays) replay_pieces.push_back(r.piece);
          make_piece(pieces, plan.scene->piece, plan.filename, [&](const fs::path& tmp) {
            assemble_scene(plan.source, tmp, plan.params, plan.label_png, plan.replay_pngs,
                           replay_pieces, plan.info, plan.fps,
                           [&](double f) { progress.set(piece, f); }, registry);
          });
          pieces.publish(plan.scene->piece, plan.scene_name, false);
          piece_made();
        });
      });
    } else if (plan.scene) {
      if (job) job->add_reused();
      guarded([&] { pieces.publish(plan.scene->piece, plan.scene_name, false); });
    }
    if (plan.trimmed && !plan.trimmed->ok) {
      ++*done;
      const std::size_t piece = id.trimmed;
      pool.add(i * 3 + 2, true, {}, [&, &plan = plan, piece, piece_made] {
        return tracked(piece, [&] {
          make_piece(pieces, plan.trimmed->piece, plan.filename, [&](const fs::path& tmp) {
            render_trimmed(plan.source, tmp, plan.params, plan.info, plan.fps,
                           [&](double f) { progress.set(piece, f); },
                           expected_trimmed_duration(plan.params, plan.info.duration), registry);
          });
          pieces.publish(plan.trimmed->piece, plan.trimmed_name, true);
          piece_made();
        });
      });
    } else if (plan.trimmed) {
      guarded([&] { pieces.publish(plan.trimmed->piece, plan.trimmed_name, true); });
    }
    if (*done == 0) {
      outcome.outputs[i] = output;
      progress.scene_finished();
    }
  }
  pool.run(workers, tools.gpu_encoder() ? GPU_ENCODE_SESSIONS : workers,
           [job] { return job && job->cancel_requested(); });
  return outcome;
}

// The job record's "doing": the scenes under way ("scene 2 / 3", "scenes
// 1, 2 / 3"), or the step named as it is.
std::string doing_text(const std::vector<std::string>& doing) {
  if (doing.empty()) return {};
  std::vector<std::string> numbers;
  std::string of;
  for (const auto& what : doing) {
    const auto slash = what.find(" / ");
    if (what.rfind("scene ", 0) != 0 || slash == std::string::npos) {
      numbers.clear();
      break;
    }
    numbers.push_back(what.substr(6, slash - 6));
    of = what.substr(slash);
  }
  if (numbers.size() > 1) {
    std::string text = "scenes ";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + numbers[i];
    return text + of;
  }
  std::string text;
  for (const auto& what : doing) text += (text.empty() ? "" : ", ") + what;
  return text;
}

// The end of every render, whatever its outcome: records what each planned
// scene is made of, lets go of the render's lease and keeps the game's
// pieces within the budget. Never fails: a render that got this far keeps
// its result even when the index cannot be written.
void finish_pieces(const fs::path& cache_dir, const ScenesOutcome& outcome) {
  try {
    const PieceStore pieces(cache_dir);
    for (const auto& plan : outcome.plans)
      if (plan) plan->remember(pieces);
    if (!outcome.lease.empty()) pieces.release(outcome.lease);
    pieces.prune(cache_dir / "scenes", render_cache_budget());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "skarvel: could not record rendered pieces: %s\n", e.what());
  }
}

GameDirs dirs_of(const OpenProject& project) {
  return {project.game_dir, project.output_dir, project.cache_dir, *project.store};
}

// The scene or trimmed clip of one clip, failing with the first failure.
fs::path render_one(const GameDirs& dirs, const std::string& filename, int scene_number,
                    bool want_scene, const JobProgress::Publish& publish, JobState* job) {
  const ScenesOutcome outcome = render_scenes(dirs, {filename}, {scene_number}, want_scene,
                                              !want_scene, false, usable_cores(), job, publish);
  finish_pieces(dirs.cache_dir, outcome);
  if (outcome.first_error) throw Error(*outcome.first_error);
  if (!outcome.outputs[0]) throw CancelledError();
  return *outcome.outputs[0];
}

JobProgress::Publish fraction_only(const RenderProgress& progress) {
  return [progress](int finished, const WorkProgress::Figures& figures) {
    if (progress) progress(finished ? 1.0 : figures.fraction);
  };
}

// Hands a render's figures to its job record.
JobProgress::Publish to_job(JobState& job) {
  return [&job](int finished, const WorkProgress::Figures& figures) {
    job.set_work(finished, figures.fraction, doing_text(figures.doing), figures.remaining);
  };
}

}  // namespace

fs::path _render_single_scene(const fs::path& game_dir, const fs::path& cache_dir,
                              SidecarStore& store, const std::string& filename, int scene_number,
                              const RenderProgress& progress, JobState* job) {
  return render_one({game_dir, game_dir / OUTPUT_DIR_NAME, cache_dir, store}, filename,
                    scene_number, true, fraction_only(progress), job);
}

fs::path _render_single_trimmed(const fs::path& game_dir, const fs::path& output_dir,
                                SidecarStore& store, const std::string& filename, int scene_number,
                                const RenderProgress& progress, JobState* job) {
  return render_one({game_dir, output_dir, game_dir / ".cache", store}, filename, scene_number,
                    false, fraction_only(progress), job);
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
    // A preview is one step: `step` stays 0 while its pieces finish.
    const JobProgress::Publish publish = to_job(*job);
    const fs::path scene = render_one(dirs_of(project), filename, scene_number, true,
                                      [&](int, const WorkProgress::Figures& figures) {
                                        publish(0, figures);
                                      },
                                      job.get());
    if (job->cancel_requested()) {
      job->finish_cancelled();
    } else {
      job->set_output_identity(output_file_identity(scene));
      job->finish_done(relative_to(scene, project.game_dir));
    }
  } catch (const std::exception& e) {
    end_with_failure(*job, e.what());
  } catch (...) {
    end_with_failure(*job, "internal error");
  }
}

void _render_reel_job(const JobPtr& job, const OpenProject& project,
                      const std::vector<std::string>& filenames, int max_parallel) {
  try {
    const std::size_t n = filenames.size();
    std::vector<int> numbers;
    for (std::size_t i = 0; i < n; ++i) numbers.push_back(static_cast<int>(i) + 1);
    const int workers = max_parallel > 0 ? max_parallel : usable_cores();
    const ScenesOutcome outcome = render_scenes(dirs_of(project), filenames, numbers, true, true,
                                                true, workers, job.get(), to_job(*job));
    // However the reel ends, its pieces are recorded and the cache kept
    // within its budget once the join no longer needs them.
    struct PiecesEnd {
      const fs::path& cache_dir;
      const ScenesOutcome& outcome;
      bool ended = false;
      void end() {
        if (!ended) finish_pieces(cache_dir, outcome);
        ended = true;
      }
      ~PiecesEnd() { end(); }
    } pieces_end{project.cache_dir, outcome};

    // A cancel outranks a failure met before it: the user asked to stop.
    if (job->cancel_requested()) {
      pieces_end.end();
      job->finish_cancelled();
      return;
    }
    if (outcome.first_error) {
      pieces_end.end();
      job->finish_error(*outcome.first_error);
      return;
    }

    // The join: `step` is n from here on.
    outcome.progress->scene_finished_all(static_cast<int>(n));
    if (outcome.join) outcome.progress->start(*outcome.join);
    std::vector<fs::path> done;
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < n; ++i) {
      if (!outcome.outputs[i]) continue;
      // The scene piece itself, checked (or made) by this render.
      done.push_back(outcome.plans[i]->scene->piece);
      titles.push_back(outcome.plans[i]->chapter_title);
    }
    const fs::path master = _master_output_path(project.output_dir, project.store->defaults());
    job->set_chapters(join_reel(done, titles, master));

    pieces_end.end();
    if (outcome.join) outcome.progress->finish(*outcome.join);
    job->set_output_identity(output_file_identity(master));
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
