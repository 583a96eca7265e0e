// A job's progress is its share of the expected work, and its estimate of
// the time left holds for pieces of known cost run as the render pool runs
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "skarvel/jobs.h"
#include "skarvel/work_progress.h"

namespace {

using skarvel::WorkProgress;

struct FakePiece {
  double cost;
  std::string what;
  std::vector<std::size_t> after;
  bool reused = false;
  double speed = 100.0;  // units a second while running
  double startup = 0.3;  // seconds before the first progress report
};

// Runs the pieces on `slots` like the render pool (the lowest ready piece
// first), reporting every half second as ffmpeg does, on a fake clock.
// Returns each sample's estimate beside the time really left.
struct Sample {
  double t, fraction;
  std::optional<double> estimate;
  double left = 0;
};

std::vector<Sample> run_fake(const std::vector<FakePiece>& fakes, int slots) {
  double now = 0.0;
  WorkProgress progress(slots, [&now] { return now; });
  for (const auto& f : fakes) progress.add(f.cost, f.what, f.after, f.reused);
  const std::size_t n = fakes.size();
  std::vector<int> state(n, 0);  // 0 waiting, 1 running, 2 done
  std::vector<double> started(n, 0.0), made(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    if (fakes[i].reused) state[i] = 2;
  std::vector<Sample> samples;
  const double dt = 0.05;
  double next_report = 0.5;
  while (std::count(state.begin(), state.end(), 2) < static_cast<long>(n)) {
    int running = static_cast<int>(std::count(state.begin(), state.end(), 1));
    for (std::size_t i = 0; i < n && running < slots; ++i) {
      const bool ready = std::all_of(fakes[i].after.begin(), fakes[i].after.end(),
                                     [&](std::size_t a) { return state[a] == 2; });
      if (state[i] != 0 || !ready) continue;
      state[i] = 1;
      started[i] = now;
      progress.start(i);
      ++running;
    }
    now += dt;
    const bool report = now >= next_report - 1e-9;
    if (report) next_report += 0.5;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] != 1 || now - started[i] < fakes[i].startup) continue;
      made[i] += fakes[i].speed * dt;
      if (made[i] >= fakes[i].cost) {
        state[i] = 2;
        progress.finish(i);
      } else if (report) {
        progress.set(i, made[i] / fakes[i].cost);
      }
    }
    if (report) {
      const auto figures = progress.figures();
      samples.push_back({now, figures.fraction, figures.remaining});
    }
  }
  for (auto& s : samples) s.left = now - s.t;
  return samples;
}

// A reel of `scenes` scenes: two replays, the scene after them, the
// trimmed clip; then the join after everything. Costs as the render gives
// them, speeds varying by up to 15 % between pieces, as runs on one
// machine do.
std::vector<FakePiece> reel(int scenes, int reused_scene, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> vary(0.85, 1.15);
  std::vector<FakePiece> pieces;
  std::vector<std::size_t> all;
  for (int s = 1; s <= scenes; ++s) {
    const std::string what = "scene " + std::to_string(s);
    const bool reused = s == reused_scene;
    const std::size_t first = pieces.size();
    pieces.push_back({8.0 * 60, what, {}, reused});
    pieces.push_back({8.0 * 45, what, {}, reused});
    pieces.push_back({300, what, {first, first + 1}, reused});
    pieces.push_back({240, what, {}, reused});
    for (std::size_t i = first; i < pieces.size(); ++i) {
      pieces[i].speed *= vary(random);
      all.push_back(i);
    }
  }
  pieces.push_back({0.02 * 300 * scenes, "join", all});
  return pieces;
}

TEST(WorkProgress, EstimateStaysWithinThirtyPercentOfTheTimeLeft) {
  struct Case {
    const char* name;
    int scenes, reused_scene, slots;
  };
  for (const Case& c : {Case{"three scenes, two slots (a lone last scene)", 3, 0, 2},
                        Case{"two scenes, one reused", 2, 1, 2},
                        Case{"five scenes, two slots", 5, 0, 2},
                        Case{"one scene, one slot", 1, 0, 1}}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const auto samples = run_fake(reel(c.scenes, c.reused_scene, seed), c.slots);
      ASSERT_FALSE(samples.empty());
      double last_fraction = 0;
      bool estimated = false;
      for (const auto& s : samples) {
        EXPECT_GE(s.fraction, last_fraction) << "at " << s.t;
        last_fraction = s.fraction;
        // Shown once a tenth is done or after 5 s, and from then on.
        if (s.t >= WorkProgress::ESTIMATE_AFTER + 0.5) {
          EXPECT_TRUE(s.estimate) << "at " << s.t;
        }
        if (!s.estimate) {
          EXPECT_FALSE(estimated) << "the estimate vanished at " << s.t;
          continue;
        }
        estimated = true;
        // The reports come every half second: within the last seconds a
        // share of the time left is finer than that.
        EXPECT_NEAR(*s.estimate, s.left, std::max(0.3 * s.left, 1.0))
            << "at " << s.t << " of " << s.t + s.left << ", fraction " << s.fraction;
      }
    }
  }
}

TEST(WorkProgress, ShareOfCostNotOfSlots) {
  double now = 0.0;
  WorkProgress progress(2, [&now] { return now; });
  const auto reused = progress.add(100, "scene 1 / 3", {}, true);
  const auto second = progress.add(100, "scene 2 / 3");
  const auto third = progress.add(200, "scene 3 / 3");
  const auto join = progress.add(0, "join", {reused, second, third});
  // A reused piece counts as done before anything runs; the next piece to
  // run is named.
  auto f = progress.figures();
  EXPECT_DOUBLE_EQ(f.fraction, 0.25);
  EXPECT_EQ(f.doing, std::vector<std::string>{"scene 2 / 3"});
  EXPECT_FALSE(f.remaining);
  // A lone running piece half done adds half its cost, whatever the slots.
  progress.start(third);
  now = 2;
  progress.set(third, 0.5);
  f = progress.figures();
  EXPECT_DOUBLE_EQ(f.fraction, 0.5);
  EXPECT_EQ(f.doing, std::vector<std::string>{"scene 3 / 3"});
  ASSERT_TRUE(f.remaining);  // a quarter of the work to make is done
  // 50 units a second: the rest of the third and all of the second run side
  // by side.
  EXPECT_NEAR(*f.remaining, 2.0, 1e-9);
  progress.finish(third);
  progress.drop(second);
  progress.start(join);
  EXPECT_EQ(progress.figures().doing, std::vector<std::string>{"join"});
  progress.finish(join);
  EXPECT_TRUE(progress.figures().doing.empty());
}

TEST(JobRecord, CarriesTheWorkFiguresAndCountsTheEstimateDown) {
  skarvel::JobState job("reel", 3, "Building reel (2 scenes)");
  auto record = job.to_dict();
  EXPECT_EQ(record["doing"], "");
  EXPECT_TRUE(record["remaining"].is_null());
  job.set_work(1, 0.6, "scene 2 / 2", 10.0);
  record = job.to_dict();
  EXPECT_DOUBLE_EQ(record["progress"].get<double>(), 0.6);
  EXPECT_EQ(record["step"], 1);
  EXPECT_EQ(record["doing"], "scene 2 / 2");
  EXPECT_LE(record["remaining"].get<double>(), 10.0);
  EXPECT_GT(record["remaining"].get<double>(), 9.0);
  job.finish_done("x.mp4");
  record = job.to_dict();
  EXPECT_TRUE(record["remaining"].is_null());
  EXPECT_EQ(record["doing"], "");
}

}  // namespace
