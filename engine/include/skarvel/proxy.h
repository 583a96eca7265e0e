#pragma once
// Preview copies ("proxies"): a 720-line H.264 copy of every taller source
// clip, made in the background so that the editors can scrub quickly. The
// editors play the proxy when it exists; rendering never reads one.
//
// Files live in <game>/.proxy/ (never under .cache/, whose presence means
// "opened"):
//   <stem>_<size>.mp4                  the finished proxy of <stem>.<ext>
//                                      whose size is <size> bytes
//   .<stem>_<size>.claim               empty; whoever created it makes the proxy
//   .<stem>_<size>.<pid>-<tid>.part.mp4  the copy while it is written
// A proxy appears under its final name only once complete (atomic rename),
// and a changed source (other size) gets a new name, so a stale copy is
// never served.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/process.h"

namespace skarvel {

struct ClipInfo;

inline constexpr int PROXY_HEIGHT = 720;        // clips at or below get no proxy
inline constexpr int PROXY_GOP = 15;            // keyframe interval, frames
inline constexpr int WORKERS = 3;               // worker threads per store
inline constexpr unsigned CORES_PER_CPU_COPY = 2;  // cores one libx264 copy keeps busy
inline constexpr double PAUSE_POLL_S = 1.0;     // poll interval while paused/waiting
inline constexpr double CLAIM_STALE_S = 600.0;  // a claim this old was left by a dead run
inline constexpr const char* PROXY_DIR_NAME = ".proxy";

// Process-wide switch: the HTTP service clears it for "--no-proxy" and then
// never starts its store.
inline std::atomic<bool> ENABLED{true};

// True when the clip is taller than PROXY_HEIGHT.
bool wants_proxy(const ClipInfo& info);

// "<stem>_<size>.mp4" in `proxy_dir` for a source of `size` bytes.
std::filesystem::path proxy_file_path(const std::filesystem::path& proxy_dir,
                                      const std::filesystem::path& source, std::uintmax_t size);

// ".<proxy stem>.claim" beside the proxy.
std::filesystem::path claim_file_path(const std::filesystem::path& proxy);

// One way of making the copy: input arguments (before "-i") and video
// arguments (after the source).
struct ProxyAttempt {
  std::string name;  // "gpu" or "cpu"
  std::vector<std::string> input_args;
  std::vector<std::string> video_args;
};

// The attempts in order: the GPU one only when `encoder_args` names
// "h264_nvenc" and `hwaccel_args` is not empty, then always the CPU one.
std::vector<ProxyAttempt> _proxy_attempts(const std::vector<std::string>& encoder_args,
                                          const std::vector<std::string>& hwaccel_args);

// Every ffmpeg command make_proxy may run, in order: each attempt first with
// the audio copied, then with it re-encoded to AAC.
std::vector<std::vector<std::string>> _proxy_commands(
    const std::vector<std::string>& encoder_args, const std::vector<std::string>& hwaccel_args,
    const std::filesystem::path& source, const std::filesystem::path& temporary);

// Makes the proxy of `source` at `proxy` (creating its folder). The first
// command that succeeds wins; its output is renamed into place. The hidden
// temporary is removed in every case. Throws ToolError with the tail of the
// last failed command's error output ("ffmpeg failed" when it said nothing),
// or CancelledError when `cancel` was set (the running ffmpeg is stopped).
void make_proxy(const std::filesystem::path& source, const std::filesystem::path& proxy,
                const CancelFlag* cancel = nullptr);

// Tries to take the claim file exclusively. A claim younger than `stale_s`
// belongs to a live run: false. An older one is deleted and taken over.
// Throws Error when the claim cannot be created for another reason.
bool _claim(const std::filesystem::path& claim, double stale_s = CLAIM_STALE_S);

// How many copies a store with `workers` workers makes at once: all of
// them on the GPU path (a hardware encoder takes several sessions at once);
// on the CPU path one per CORES_PER_CPU_COPY cores (4 when unknown), at
// least 1 and at most `workers`, because libx264 already spreads one copy
// over the cores and more copies at once only compete for them.
int _proxy_copies(bool gpu, unsigned cores, int workers);

// The proxies of one game folder and the workers that make them.
//
// Thread-safety: every public member may be called from any thread. The
// pause predicate is called on the worker threads.
//
// Lifetime: stop() returns at once and lets a copy being written finish.
// The destructor stops the store, cancels copies still being written (their
// ffmpeg is terminated, their temporary and claim removed, nothing is
// recorded) and joins every worker, so no worker outlives the store.
class ProxyStore {
 public:
  ProxyStore(std::filesystem::path game_dir, std::function<bool()> pause = {},
             int workers = WORKERS);
  ~ProxyStore();
  ProxyStore(const ProxyStore&) = delete;
  ProxyStore& operator=(const ProxyStore&) = delete;

  const std::filesystem::path& game_dir() const { return game_dir_; }
  const std::filesystem::path& proxy_dir() const { return proxy_dir_; }

  // The finished proxy of the clip, or nullopt when it is not made yet, not
  // needed, failed, or the source cannot be read.
  std::optional<std::filesystem::path> path_for(const std::string& clip_name) const;

  // Probes the named clips (using the probe results an opened game keeps in
  // its .cache; never creating that folder), makes the tall ones the wanted
  // list and queues those without a proxy. Returns once they are queued; the first call with
  // work starts the workers. After stop() only the wanted list changes.
  void start(const std::vector<std::string>& clip_names);

  // No new copies: queued clips are dropped and "working" is false at once.
  void stop();

  // {"total", "ready", "failed", "error", "working"} in that order.
  nlohmann::ordered_json status() const;

 private:
  void run_worker(int index);
  void process_source(const std::filesystem::path& source);
  // Sleeps PAUSE_POLL_S or until the store is stopped.
  void poll_sleep();
  void record_failure(const std::string& clip_name, const std::string& error);
  bool live_claim_exists() const;

  const std::filesystem::path game_dir_;
  const std::filesystem::path proxy_dir_;
  const std::function<bool()> pause_;
  const int workers_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::optional<std::filesystem::path>> queue_;  // nullopt: exit
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::string> wanted_;
  long outstanding_ = 0;
  std::vector<std::pair<std::string, std::string>> failures_;  // insertion order

  CancelFlag abort_{false};  // set by the destructor only
};

}  // namespace skarvel
