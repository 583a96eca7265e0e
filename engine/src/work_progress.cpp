/*
 * Tracks how much of a job is made, weighted by cost, and estimates the time left. Pieces go from
 * Waiting to Running to Done, or to Dropped, and each such change first calls account() to add up
 * busy time. figures() divides the cost made by that time to get a speed, then lets
 * simulate_remaining() play out the rest. Both helpers rely on their caller holding mutex_.
 */
#include "skarvel/work_progress.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace skarvel {

WorkProgress::WorkProgress(int slots, Clock clock)
    : slots_(std::max(1, slots)), clock_(std::move(clock)) {}

double WorkProgress::now() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::size_t WorkProgress::add(double cost, std::string what, std::vector<std::size_t> after,
                              bool done) {
  std::lock_guard lock(mutex_);
  // A piece added as done is marked reused: it counts in the fraction but not in the speed, as it
  // took no time here.
  pieces_.push_back({std::max(0.0, cost), std::move(what), std::move(after),
                     done ? State::Done : State::Waiting, done ? 1.0 : 0.0, done});
  return pieces_.size() - 1;
}

// busy_ adds up the time of all running pieces: two running for 3 s add 6. Call it before changing
// a state, since it counts the pieces that ran since the last event.
void WorkProgress::account(double t) {
  if (!first_start_) return;
  const auto running = std::count_if(pieces_.begin(), pieces_.end(),
                                     [](const Piece& p) { return p.state == State::Running; });
  busy_ += static_cast<double>(running) * std::max(0.0, t - last_event_);
  last_event_ = t;
}

void WorkProgress::start(std::size_t piece) {
  std::lock_guard lock(mutex_);
  Piece& p = pieces_.at(piece);
  if (p.state != State::Waiting) return;
  const double t = now();
  account(t);
  if (!first_start_) {
    first_start_ = t;
    last_event_ = t;
  }
  p.state = State::Running;
}

void WorkProgress::set(std::size_t piece, double fraction) {
  // start() locks mutex_ itself, so it must come before the lock below. The piece may end in
  // between, hence the new check of its state.
  start(piece);
  std::lock_guard lock(mutex_);
  Piece& p = pieces_.at(piece);
  if (p.state == State::Running) p.fraction = std::max(p.fraction, std::clamp(fraction, 0.0, 1.0));
}

void WorkProgress::finish(std::size_t piece) {
  std::lock_guard lock(mutex_);
  Piece& p = pieces_.at(piece);
  if (p.state == State::Done) return;
  account(now());
  p.state = State::Done;
  p.fraction = 1.0;
}

void WorkProgress::drop(std::size_t piece) {
  std::lock_guard lock(mutex_);
  Piece& p = pieces_.at(piece);
  if (p.state == State::Done || p.state == State::Dropped) return;
  account(now());
  p.state = State::Dropped;
}

double WorkProgress::simulate_remaining(double speed) const {
  // Runs what is left as the job's pool would: pieces start in order once
  // those they wait for are done, at most `slots_` at a time (more only when
  // more are running already). A dropped piece counts as done here.
  const std::size_t n = pieces_.size();
  std::vector<double> left(n, 0.0);
  std::vector<State> state(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& p = pieces_[i];
    state[i] = p.state == State::Dropped ? State::Done : p.state;
    left[i] = p.cost * (1.0 - p.fraction);
  }
  double t = 0.0;
  for (;;) {
    auto running = std::count(state.begin(), state.end(), State::Running);
    for (std::size_t i = 0; i < n && running < slots_; ++i) {
      if (state[i] != State::Waiting) continue;
      // An index outside the list counts as done, so it cannot block a piece.
      const bool ready = std::all_of(pieces_[i].after.begin(), pieces_[i].after.end(),
                                     [&](std::size_t a) { return a >= n || state[a] == State::Done; });
      if (!ready) continue;
      state[i] = State::Running;
      ++running;
    }
    // Nothing runs and nothing could start, so this also ends the loop when pieces wait for each
    // other.
    if (running == 0) return t;
    double step = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
      if (state[i] == State::Running) step = std::min(step, left[i] / speed);
    // Jumps to the next finish: with 6 and 2 left at speed 2, the step is 1 s, leaving 4 and a
    // free slot.
    t += step;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] != State::Running) continue;
      left[i] -= step * speed;
      // Allows for rounding, which could leave a tiny rest instead of zero.
      if (left[i] <= 1e-9 * std::max(1.0, pieces_[i].cost)) state[i] = State::Done;
    }
  }
}

WorkProgress::Figures WorkProgress::figures() const {
  std::lock_guard lock(mutex_);
  Figures figures;
  double total = 0.0, done = 0.0, reused = 0.0;
  std::vector<const std::string*> next;
  for (const Piece& p : pieces_) {
    total += p.cost;
    done += p.cost * p.fraction;
    if (p.reused) reused += p.cost;
    if (p.state == State::Running &&
        std::find(figures.doing.begin(), figures.doing.end(), p.what) == figures.doing.end())
      figures.doing.push_back(p.what);
    if (p.state == State::Waiting && next.empty()) next.push_back(&p.what);
  }
  if (figures.doing.empty() && !next.empty()) figures.doing.push_back(*next.front());
  figures.fraction = total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
  if (!first_start_) return figures;

  const double t = now();
  const auto running = std::count_if(pieces_.begin(), pieces_.end(),
                                     [](const Piece& p) { return p.state == State::Running; });
  // Adds the time since the last event without storing it.
  const double busy = busy_ + static_cast<double>(running) * std::max(0.0, t - last_event_);
  // Example: a reused piece of cost 4 and one of 6 half made give fraction 0.7, but made 3 of 6.
  // After 6 busy seconds the speed is 0.5, so 6 s remain.
  const double made = done - reused;
  const double to_make = total - reused;
  const bool meaningful = (to_make > 0 && made / to_make >= ESTIMATE_SHARE) ||
                          t - *first_start_ >= ESTIMATE_AFTER;
  if (made > 0 && busy > 0 && meaningful) figures.remaining = simulate_remaining(made / busy);
  return figures;
}

}  // namespace skarvel
