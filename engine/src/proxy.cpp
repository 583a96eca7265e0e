/*
 * Makes smaller preview copies of tall clips with ffmpeg on background threads and finds the
 * finished ones. ProxyStore::start probes the clips and queues those that lack a copy; run_worker
 * takes queue entries in turn and process_source turns each into a file through make_proxy. A
 * claim file beside the copy keeps two runs from making the same one, and a claim that has grown
 * too old is taken over. The queue, the counters, the failures and the stop flag are shared under
 * mutex_, while probing, encoding and file checks run outside it. After stop() no new copy begins,
 * and the destructor also cancels a running one before it joins the threads.
 */
#include "skarvel/proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/places.h"
#include "skarvel/probe.h"
#include "skarvel/source_clip.h"
#include "skarvel/tools.h"
#include "skarvel/platform/names.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ERROR_TAIL_CHARS = 300;

// Seconds since the file was last modified, or nullopt when it is gone.
// Throws Error for any other failure to look at it.
std::optional<double> file_age_s(const fs::path& path) {
  const auto stamp = file_stamp(path);
  if (!stamp) {
    std::error_code ec;
    // An empty stamp does not say why it is empty, so this second look tells a file that is gone
    // from one that cannot be examined.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    throw Error("Cannot examine " + path.string() + ": " + (ec ? ec.message() : "unreadable"));
  }
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A modification time in the future gives a negative age, which the callers treat as freshly
  // written.
  return static_cast<double>(now_ns - stamp->modified_ns) / 1e9;
}

std::string trim(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

// The last ERROR_TAIL_CHARS characters of the trimmed text, never starting
// inside a UTF-8 sequence.
std::string error_tail(const std::string& err) {
  const std::string text = trim(err);
  if (text.empty()) return "ffmpeg failed";
  // Count code points from the end so the tail is whole characters.
  std::size_t start = text.size();
  std::size_t chars = 0;
  // Each round steps back one byte and then over continuation bytes to the lead byte. For a text
  // ending in the bytes C3 A9 it lands on A9, moves on to C3 and counts one character. A text
  // shorter than the limit ends with start at 0 and is returned whole.
  while (start > 0 && chars < ERROR_TAIL_CHARS) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    ++chars;
  }
  return text.substr(start);
}

bool names_nvenc(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "h264_nvenc") != args.end();
}

// Removes the file when it is still there; errors are ignored (clean-up).
void remove_quietly(const fs::path& path) {
  // The error_code form of remove does not throw on file system errors, which matters because this
  // runs in a destructor and in a catch block.
  std::error_code ec;
  fs::remove(path, ec);
}

// Hidden temporaries of `proxy` left behind by runs that died while writing
// it: ".<stem>.<pid>-<tid>.part.mp4" whose process is gone from this machine
// or which nobody has written to for CLAIM_STALE_S. Called only while the
// caller holds the proxy's claim, so no live run of this machine is writing
// one of them.
void remove_dead_temporaries(const fs::path& proxy) {
  // For the proxy "clip_1000.mp4" the file ".clip_1000.812-3.part.mp4" matches, and what is left
  // between prefix and suffix is the owner "812-3".
  const std::string prefix = "." + proxy.stem().string() + ".";
  const std::string suffix = ".part" + proxy.extension().string();
  std::error_code ec;
  for (fs::directory_iterator it(proxy.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test leaves room for at least one owner character; without it prefix and suffix
    // could overlap in a short name and the length passed to substr below would wrap around.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string owner =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto dash = owner.find('-');
    // Accepts digits, one dash and digits. A proxy with a longer stem that shares this prefix
    // leaves something like "x.812-3", which the character test turns away.
    if (dash == std::string::npos || dash == 0 || dash + 1 == owner.size() ||
        owner.find_first_not_of("0123456789-") != std::string::npos ||
        owner.find('-', dash + 1) != std::string::npos) {
      continue;  // not one of our temporaries (another proxy's name)
    }
    bool dead = false;
    try {
      const long pid = std::stol(owner.substr(0, dash));
      // A pid that is alive may belong to an unrelated process by now, so a live one does not
      // settle the matter and the age rule below decides. The same goes for this process's own
      // pid.
      dead = pid > 0 && pid != current_process_id() && !process_alive(pid);
    } catch (const std::exception&) {
      // An absurd pid: fall back to the age rule.
    }
    if (!dead) {
      try {
        // A file that vanished has no age and one that cannot be examined throws; both are left
        // alone.
        const auto age = file_age_s(it->path());
        dead = age && *age >= CLAIM_STALE_S;
      } catch (const Error&) {
      }
    }
    if (dead) remove_quietly(it->path());
  }
}

// Deletes the temporary file when the copy is over, whatever happened.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  // After a successful rename nothing is left under this path, so the removal then has no effect.
  ~TemporaryFile() { remove_quietly(path_); }
  // Not copyable, because the first copy destroyed would delete the file the other still stands
  // for.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// A clip of exactly PROXY_HEIGHT needs no copy.
bool wants_proxy(const ClipInfo& info) { return info.height > PROXY_HEIGHT; }

fs::path proxy_file_path(const fs::path& proxy_dir, const fs::path& source, std::uintmax_t size) {
  // The size ties the copy to the content: "clip.mkv" of 1000 bytes gives "clip_1000.mp4", and
  // once the source has another size that old copy is no longer found.
  return proxy_dir / (source.stem().string() + "_" + std::to_string(size) + ".mp4");
}

fs::path claim_file_path(const fs::path& proxy) {
  // live_claim_exists() recognises claims by the leading dot and the ".claim" ending, so the two
  // must change together.
  return proxy.parent_path() / ("." + proxy.stem().string() + ".claim");
}

std::vector<ProxyAttempt> _proxy_attempts(const std::vector<std::string>& encoder_args,
                                          const std::vector<std::string>& hwaccel_args) {
  const std::string height = std::to_string(PROXY_HEIGHT);
  std::vector<ProxyAttempt> attempts;
  // Decoding, scaling and encoding all stay on the GPU here, so both the encoder and hardware
  // decoding must be available.
  if (names_nvenc(encoder_args) && !hwaccel_args.empty()) {
    attempts.push_back({"gpu",
                        {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"},
                        {"-vf", "scale_cuda=-2:" + height, "-c:v", "h264_nvenc", "-preset", "p1",
                         "-b:v", "6M"}});
  }
  // Added in every case, so the list is never empty; run_worker relies on that when it calls
  // front().
  attempts.push_back({"cpu",
                      {},
                      {"-vf", "scale=-2:" + height + ":flags=fast_bilinear", "-c:v", "libx264",
                       "-preset", "veryfast", "-crf", "26"}});
  return attempts;
}

std::vector<std::vector<std::string>> _proxy_commands(const std::vector<std::string>& encoder_args,
                                                      const std::vector<std::string>& hwaccel_args,
                                                      const fs::path& source,
                                                      const fs::path& temporary) {
  // Copying the audio is cheapest but fails when the MP4 container cannot hold its format;
  // encoding to AAC is the second try.
  static const std::vector<std::vector<std::string>> audio_settings = {
      {"-c:a", "copy"}, {"-c:a", "aac", "-b:a", "96k"}};
  std::vector<std::vector<std::string>> commands;
  // With a GPU the order is GPU with copied audio, GPU with AAC, CPU with copied audio, CPU with
  // AAC; without one, just the last two.
  for (const ProxyAttempt& attempt : _proxy_attempts(encoder_args, hwaccel_args)) {
    for (const auto& audio : audio_settings) {
      // "-y" lets a later command overwrite the partial file a failed one left, since they share
      // one temporary path.
      std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error"};
      // ffmpeg applies options to the file that follows them, so the decoder options must stand
      // before "-i".
      argv.insert(argv.end(), attempt.input_args.begin(), attempt.input_args.end());
      argv.push_back("-i");
      argv.push_back(_ffmpeg_file_arg(source));
      argv.insert(argv.end(), attempt.video_args.begin(), attempt.video_args.end());
      argv.insert(argv.end(), audio.begin(), audio.end());
      // "+faststart" puts the index at the front so a player can begin before it has the whole
      // file, and "passthrough" keeps the source's frame timing instead of dropping or repeating
      // frames.
      argv.insert(argv.end(), {"-g", std::to_string(PROXY_GOP), "-bf", "0", "-movflags",
                               "+faststart", "-fps_mode", "passthrough"});
      argv.push_back(_ffmpeg_file_arg(temporary));
      commands.push_back(std::move(argv));
    }
  }
  return commands;
}

void make_proxy(const fs::path& source, const fs::path& proxy, const CancelFlag* cancel) {
  if (proxy.has_parent_path()) fs::create_directories(proxy.parent_path());
  const TemporaryFile temporary(hidden_part_path(proxy));
  const auto commands =
      _proxy_commands(_video_encoder_args(), _decode_hwaccel_args(), source, temporary.path());

  RunOptions options;
  options.cancel = cancel;
  std::string last_error;
  for (const auto& argv : commands) {
    const RunResult result = run(argv, options);
    // run() sets this only when the stop request really ended ffmpeg. It must be tested before the
    // failure path, or a cancelled copy would go on to the next command.
    if (result.cancelled) throw CancelledError();
    if (result.ok()) {
      std::error_code ec;
      // The copy gets its final name only when complete, so path_for() does not hand out a
      // half-written file.
      fs::rename(temporary.path(), proxy, ec);
      if (ec) throw Error("Cannot move the preview copy into place: " + ec.message());
      return;
    }
    last_error = result.err;
  }
  throw ToolError(error_tail(last_error));
}

bool _claim(const fs::path& claim, double stale_s) {
  if (claim.has_parent_path()) fs::create_directories(claim.parent_path());
  // Two rounds: the first may clear away a stale claim, the second then tries to create a new one.
  // Whoever loses that second round gets false, as if the claim had been live.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (create_exclusive(claim, "")) return true;
    const auto age = file_age_s(claim);
    if (!age) continue;                 // released meanwhile: try again
    if (*age < stale_s) return false;   // a live run makes this proxy
    std::error_code ec;
    // A false result without an error means someone else removed the claim first, which is fine.
    if (!fs::remove(claim, ec) && ec) {
      throw Error("Cannot remove stale " + claim.string() + ": " + ec.message());
    }
  }
  return false;
}

// --- ProxyStore -------------------------------------------------------------

ProxyStore::ProxyStore(fs::path game_dir, std::function<bool()> pause, int workers)
    : game_dir_(std::move(game_dir)),
      proxy_dir_(game_dir_ / PROXY_DIR_NAME),
      pause_(std::move(pause)),
      workers_(workers) {
  if (workers_ < 1) throw InputError("The number of preview workers must be at least 1");
}

ProxyStore::~ProxyStore() {
  // Set before stop() and the joins, because stop() alone lets a running ffmpeg finish and join
  // would wait for it.
  abort_.store(true);
  stop();
  for (std::thread& t : threads_) t.join();
}

std::optional<fs::path> ProxyStore::path_for(const std::string& clip_name) const {
  if (!is_plain_file_name(clip_name)) return std::nullopt;
  // Asked for every byte range a player fetches: one stat per file.
  const fs::path source = game_dir_ / path_from_utf8(clip_name);
  // file_size fails for anything but a regular file.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return std::nullopt;
  fs::path proxy = proxy_file_path(proxy_dir_, source, size);
  (void)fs::file_size(proxy, ec);
  if (ec) return std::nullopt;
  return proxy;
}

void ProxyStore::start(const std::vector<std::string>& clip_names) {
  std::vector<fs::path> paths;
  std::vector<std::string> names;
  for (const std::string& name : clip_names) {
    // Skipped in both lists at once, so names[i], paths[i] and later probed[i] stay about the same
    // clip.
    if (!is_plain_file_name(name)) continue;  // never a clip of this folder
    names.push_back(name);
    paths.push_back(game_dir_ / path_from_utf8(name));
  }
  // Kept probe results of an opened game spare the probes; a game never
  // opened gets no .cache from this.
  const std::vector<ProbeResult> probed = probe_many_kept(game_dir_ / ".cache", paths);

  std::vector<std::string> wanted;
  std::vector<fs::path> to_do;
  for (std::size_t i = 0; i < probed.size(); ++i) {
    if (!probed[i].ok() || !wants_proxy(*probed[i].info)) continue;
    // Every tall clip is wanted, but only those without a copy are queued. With three tall clips
    // of which one has its copy, the total is 3 and two are queued.
    wanted.push_back(names[i]);
    if (!path_for(names[i])) to_do.push_back(paths[i]);
  }

  std::lock_guard lock(mutex_);
  wanted_ = std::move(wanted);
  if (stopped_) return;  // workers never restart after stop()
  // Counts sources queued or in work; run_worker takes one off when it is done with an entry.
  outstanding_ += static_cast<long>(to_do.size());
  for (fs::path& p : to_do) queue_.emplace_back(std::move(p));
  if (!to_do.empty() && threads_.empty()) {
    threads_.reserve(static_cast<std::size_t>(workers_));
    for (int i = 0; i < workers_; ++i) threads_.emplace_back(&ProxyStore::run_worker, this, i);
  }
  wake_.notify_all();
}

void ProxyStore::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // One empty entry per thread, behind the sources still queued. Those are popped first but
  // process_source returns at once for them.
  for (std::size_t i = 0; i < threads_.size(); ++i) queue_.emplace_back(std::nullopt);
  wake_.notify_all();
}

nlohmann::ordered_json ProxyStore::status() const {
  std::vector<std::string> wanted;
  long outstanding = 0;
  std::size_t failed = 0;
  nlohmann::ordered_json error = nullptr;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    wanted = wanted_;
    outstanding = outstanding_;
    failed = failures_.size();
    if (!failures_.empty()) error = failures_.front().second;
    stopped = stopped_;
  }
  // The file system is looked at outside the lock.
  const auto ready = std::count_if(wanted.begin(), wanted.end(),
                                   [this](const std::string& n) { return path_for(n).has_value(); });
  // Claims are included so that a copy being made by another run also counts as work.
  const bool working = !stopped && (outstanding > 0 || live_claim_exists());

  nlohmann::ordered_json record;
  record["total"] = wanted.size();
  record["ready"] = ready;
  record["failed"] = failed;
  record["error"] = error;
  record["working"] = working;
  return record;
}

bool ProxyStore::live_claim_exists() const {
  std::error_code ec;
  for (fs::directory_iterator it(proxy_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".") || !name.ends_with(".claim")) continue;
    try {
      const auto age = file_age_s(it->path());
      if (age && *age < CLAIM_STALE_S) return true;
    } catch (const Error&) {
    }
  }
  return false;
}

void ProxyStore::poll_sleep() {
  std::unique_lock lock(mutex_);
  // Only stop() ends the sleep early; a wake-up for new work finds the condition false and the
  // wait goes on.
  wake_.wait_for(lock, std::chrono::duration<double>(PAUSE_POLL_S), [this] { return stopped_; });
}

void ProxyStore::record_failure(const std::string& clip_name, const std::string& error) {
  std::lock_guard lock(mutex_);
  // One entry per clip, so "failed" counts clips and not attempts; a later failure replaces the
  // text.
  for (auto& entry : failures_) {
    if (entry.first == clip_name) {
      entry.second = error;
      return;
    }
  }
  failures_.emplace_back(clip_name, error);
}

int _proxy_copies(bool gpu, unsigned cores, int workers) {
  if (gpu) return workers;
  if (cores == 0) cores = 4;
  // The lower bound keeps worker 0 alive to serve the queue. The constructor's check on workers
  // keeps the upper bound from falling below 1, which std::clamp requires.
  return std::clamp(static_cast<int>(cores / CORES_PER_CPU_COPY), 1, workers);
}

void ProxyStore::run_worker(int index) {
  const std::string name = "proxy-" + std::to_string(index);
  set_thread_name(name);
  // Workers beyond what the machine runs well at once end at once; the
  // encoder choice is made here, off the caller's thread.
  bool gpu = false;
  try {
    gpu = _proxy_attempts(_video_encoder_args(), _decode_hwaccel_args()).front().name == "gpu";
  } catch (const std::exception&) {
    // No usable encoder: every copy fails and reports it; one worker does.
  }
  if (index >= _proxy_copies(gpu, static_cast<unsigned>(usable_cores()), workers_)) return;
  for (;;) {
    std::optional<fs::path> source;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      source = std::move(queue_.front());
      queue_.pop_front();
    }
    // Returns before the decrement below, since stop() does not count its empty entries in
    // outstanding_.
    if (!source) return;
    // An exception that left the thread function would end the program, so all are caught,
    // including those thrown while recording a failure.
    try {
      process_source(*source);
    } catch (const CancelledError&) {
      // The store is being destroyed: nothing to record.
    } catch (const std::exception& e) {
      try {
        record_failure(source->filename().string(), e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        record_failure(source->filename().string(), "unexpected failure");
      } catch (...) {
      }
    }
    std::lock_guard lock(mutex_);
    --outstanding_;
  }
}

void ProxyStore::process_source(const fs::path& source) {
  // Holds the lock just for the read; poll_sleep() locks mutex_ itself and would deadlock if it
  // were still held.
  const auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopped_;
  };
  while (pause_ && !stopped() && pause_()) poll_sleep();
  if (stopped()) return;

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) throw NotFoundError("Cannot read " + source.filename().string() + ": " + ec.message());
  const fs::path proxy = proxy_file_path(proxy_dir_, source, size);
  if (fs::exists(proxy)) return;

  const fs::path claim = claim_file_path(proxy);
  if (!_claim(claim)) {
    // Another run makes it: look again later, when it is usually done.
    poll_sleep();
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the push, because an entry placed behind those of stop() would
    // never be taken.
    if (stopped_) return;
    // Counted before run_worker takes off the current entry: 1 goes to 2 and back to 1, so
    // status() does not see idle while the source waits again.
    ++outstanding_;
    queue_.emplace_back(source);
    wake_.notify_one();
    return;
  }
  try {
    remove_dead_temporaries(proxy);
    make_proxy(source, proxy, &abort_);
  } catch (...) {
    // A claim left behind would make other runs wait, and status() report work, until it grew
    // stale.
    remove_quietly(claim);
    throw;
  }
  remove_quietly(claim);
}

}  // namespace skarvel
