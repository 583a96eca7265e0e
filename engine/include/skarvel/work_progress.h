#pragma once
// How far a render job has come: the share of its expected work done and
// the time it still needs, the figures every front end shows.
//
// A job is a set of pieces (ffmpeg runs), each with a cost in work units
// (about one encoded frame each) and the pieces it must wait for. Progress
// is the cost-weighted share done; a piece taken from an earlier render
// counts as done from the start. The time left comes from how fast the
// pieces made so far went per running piece, applied to what is left as
// the job's slots will run it (so a lone last piece is not assumed to share
// the machine's speed with a second one). It is given only once it means
// something: after a tenth of the work to make, or after ESTIMATE_AFTER
// seconds of rendering.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace skarvel {

class WorkProgress {
 public:
  // Seconds on any steady scale; tests pass their own clock.
  using Clock = std::function<double()>;

  static constexpr double ESTIMATE_AFTER = 5.0;
  static constexpr double ESTIMATE_SHARE = 0.1;

  struct Figures {
    double fraction = 0.0;  // 0 to 1, never going back
    // What the running pieces make, in piece order without repeats; when
    // none runs, what comes next (empty once everything is done).
    std::vector<std::string> doing;
    std::optional<double> remaining;  // seconds, once meaningful
  };

  // `slots`: how many pieces run at once.
  explicit WorkProgress(int slots, Clock clock = {});

  // Adds a piece; `done` for one that exists already. Returns its index.
  std::size_t add(double cost, std::string what, std::vector<std::size_t> after = {},
                  bool done = false);

  // Reports of the pieces' runs, from any thread. `set` also starts the
  // piece; fractions only ever rise.
  void start(std::size_t piece);
  void set(std::size_t piece, double fraction);
  void finish(std::size_t piece);
  // A piece that will not run (failed, cancelled): it stops counting as
  // running, its work stays undone.
  void drop(std::size_t piece);

  Figures figures() const;

 private:
  enum class State { Waiting, Running, Done, Dropped };
  struct Piece {
    double cost;
    std::string what;
    std::vector<std::size_t> after;
    State state;
    double fraction;
    bool reused;
  };

  double now() const;
  // Adds the running time since the last report to `busy_`.
  void account(double t);
  // Seconds the pieces not done need at `speed` units a second per piece.
  double simulate_remaining(double speed) const;

  const int slots_;
  const Clock clock_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Piece> pieces_;
  std::optional<double> first_start_;
  double last_event_ = 0.0;
  double busy_ = 0.0;  // seconds summed over running pieces
};

}  // namespace skarvel
