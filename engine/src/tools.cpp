/*
 * Finds out by trial what the installed ffmpeg can do, keeps the answers for the process, and
 * makes thumbnails with it. The encoder, hardware decoding and version line answers go through
 * remembered(), which calls a detector when its slot is empty; the encoder listing and the tool
 * versions have slots of their own. The slots share g_choice_mutex, which is not held while ffmpeg
 * runs, and _reset_tool_choices() empties them together. make_thumbnail() uses none of this: it
 * checks its input, creates the output folder and runs ffmpeg once.
 */
#include "skarvel/tools.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <cstdlib>

#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"
#include "skarvel/process.h"
#include "skarvel/render_pieces.h"

namespace skarvel {

namespace {

// A trial encode of one frame takes ~0.1 s; a driver that hangs must not
// hang every render with it.
constexpr auto TRIAL_TIMEOUT = std::chrono::seconds(20);
// A black test picture that lavfi generates, so a trial needs no input file; both trial commands
// take just its first frame.
const char* const TRIAL_SOURCE = "color=c=black:s=256x144:r=30:d=1";

std::mutex g_choice_mutex;  // guards the two remembered choices below
std::optional<std::vector<std::string>> g_encoder_args;
// An empty vector here is a remembered answer (no hardware decoding), unlike an empty optional,
// which means not asked yet.
std::optional<std::vector<std::string>> g_hwaccel_args;
std::optional<std::vector<std::string>> g_version_line;  // one element
// Also under g_choice_mutex. An empty text counts as not read, so a failed listing is asked for
// again.
std::optional<std::string> g_encoder_listing;

// Standard output and error of `ffmpeg <flag>` as one text; a non-zero exit
// counts as an empty listing. A missing ffmpeg propagates the launcher's error.
std::string listing(const char* flag) {
  RunOptions opts;
  opts.merge_stderr = true;
  const RunResult r = run({"ffmpeg", "-hide_banner", flag}, opts);
  return r.status == 0 ? r.out : std::string{};
}

// Runs a trial command; true when it exits 0 within TRIAL_TIMEOUT.
bool trial_succeeds(const std::vector<std::string>& argv) {
  CancelFlag cancel{false};
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    // wait_for gives false only if `finished` is still false at the timeout. With the predicate, a
    // command that ends before this thread starts waiting is noticed at once.
    if (!cv.wait_for(lock, TRIAL_TIMEOUT, [&] { return finished; })) cancel = true;
  });
  RunOptions opts;
  opts.merge_stderr = true;
  opts.cancel = &cancel;
  std::optional<RunResult> result;
  std::exception_ptr failure;
  // An exception must not leave here directly: destroying a thread that is still joinable ends the
  // process. It is kept and rethrown after the join.
  try {
    result = run(argv, opts);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // Set under the mutex, so the change cannot fall between the watchdog's check of `finished`
    // and its wait, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  if (failure) std::rethrow_exception(failure);
  return result->ok();
}

// The listing is a cheap filter: a name missing from it costs no trial. The trial is still needed,
// because ffmpeg can list h264_nvenc on a machine without a usable GPU. An empty listing rules out
// every choice and ends in the ToolError.
std::vector<std::string> detect_encoder() {
  const std::string text = listing("-encoders");
  for (const auto& choice : _encoder_choices()) {
    if (text.find(choice.name) == std::string::npos) continue;
    if (trial_succeeds(_encoder_trial_args(choice.args))) return choice.args;
  }
  throw ToolError("No usable H.264 encoder found in ffmpeg build");
}

// Finding no CUDA is a normal result here, not an error: the empty list adds nothing to a command
// line.
std::vector<std::string> detect_hwaccel() {
  const std::string text = listing("-hwaccels");
  if (text.find("cuda") != std::string::npos && trial_succeeds(_cuda_trial_args())) {
    return {"-hwaccel", "cuda"};
  }
  return {};
}

// Two first callers may both detect (no lock is held while ffmpeg runs);
// they reach the same answer and the first one stored wins.
std::vector<std::string> remembered(std::optional<std::vector<std::string>>& slot,
                                    std::vector<std::string> (*detect)()) {
  {
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (slot) return *slot;
  }
  // Runs without the lock. If it throws, the slot stays empty and the next call detects again.
  std::vector<std::string> found = detect();
  std::lock_guard<std::mutex> lock(g_choice_mutex);
  if (!slot) slot = std::move(found);
  return *slot;
}

// Returns a vector of one element to fit remembered(). A failed run gives one empty string, which
// is remembered like any other answer; output without a newline is taken whole.
std::vector<std::string> detect_version_line() {
  const RunResult r = run({"ffmpeg", "-version"});
  if (r.status != 0) return {std::string{}};
  return {r.out.substr(0, r.out.find('\n'))};
}

}  // namespace

// The order is the preference, as detect_encoder() stops at the first choice that passes:
// h264_vaapi gets its turn only when both h264_nvenc and libx264 are unlisted or fail. The
// arguments tried are the ones returned for real encodes.
const std::vector<EncoderChoice>& _encoder_choices() {
  static const std::vector<EncoderChoice> choices = {
      {"h264_nvenc",
       {"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "hq", "-rc", "vbr", "-cq", "21", "-b:v",
        "0", "-maxrate", "20M", "-pix_fmt", "yuv420p"}},
      {"libx264", {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p"}},
      {"h264_vaapi", {"-c:v", "h264_vaapi", "-qp", "22", "-pix_fmt", "yuv420p"}},
  };
  return choices;
}

// The encoder arguments stand after the input and before the output, where ffmpeg reads them as
// output options. The null muxer throws the encoded frame away.
std::vector<std::string> _encoder_trial_args(const std::vector<std::string>& encoder_args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                   "lavfi",  "-i",           TRIAL_SOURCE, "-frames:v", "1"};
  argv.insert(argv.end(), encoder_args.begin(), encoder_args.end());
  argv.insert(argv.end(), {"-f", "null", "-"});
  return argv;
}

// What is tested is `-init_hw_device cuda`, which makes ffmpeg open the device; the frame comes
// from lavfi, so no real video is decoded.
std::vector<std::string> _cuda_trial_args() {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-init_hw_device", "cuda",
          "-f",     "lavfi",        "-i",        TRIAL_SOURCE, "-frames:v",   "1",
          "-f",     "null",         "-"};
}

std::vector<std::string> _video_encoder_args() { return remembered(g_encoder_args, detect_encoder); }

std::vector<std::string> _decode_hwaccel_args() {
  return remembered(g_hwaccel_args, detect_hwaccel);
}

std::string _ffmpeg_version_line() {
  return remembered(g_version_line, detect_version_line).front();
}

bool _ffmpeg_has_encoder(std::string_view name) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (g_encoder_listing) text = *g_encoder_listing;
  }
  if (text.empty()) {
    text = listing("-encoders");
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    g_encoder_listing = text;
  }
  // A listing line: " V....D libx264   description".
  const std::string word = " " + std::string(name) + " ";
  // The spaces on both sides make it a whole-word match: " libx264 " is not found in a line that
  // only names libx264rgb.
  return text.find(word) != std::string::npos;
}

namespace {

// Seconds a read of the tool versions serves while the ffmpeg program on the
// search path stays the same file: a library upgraded on its own shows
// within this time.
constexpr double TOOL_VERSIONS_FRESH_S = 600;

struct KeptVersions {
  std::string identity;  // of the ffmpeg program, and whether x264 was asked
  std::chrono::steady_clock::time_point read;
  std::string text;
};
std::optional<KeptVersions> g_versions;  // guarded by g_choice_mutex

// The identity of the ffmpeg program the search path finds now; empty when
// there is none.
std::string ffmpeg_program_identity() {
  const std::string file = find_on_path("ffmpeg");
  if (file.empty()) return {};
  const auto st = file_status(path_from_utf8(file));
  if (!st) return {};
  // Replacing or rewriting the program changes at least one of these parts, even when the path
  // stays the same, so the kept versions stop matching.
  return file + " " + std::to_string(st->identity.device) + " " + std::to_string(st->identity.file) + " " +
         std::to_string(st->size) + " " + std::to_string(st->modified_ns) + " " + std::to_string(st->changed_ns);
}

}  // namespace

// There is one slot for both kinds of call. The " x264" suffix keeps a text read without the x264
// line from answering a call that wants it; such a call reads again and replaces the slot.
std::string _render_tool_versions(bool with_x264) {
  const std::string identity = ffmpeg_program_identity() + (with_x264 ? " x264" : "");
  // Taken before ffmpeg runs, so the age of the kept text counts from before it was read.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (g_versions && !identity.empty() && g_versions->identity == identity &&
        std::chrono::duration<double>(now - g_versions->read).count() < TOOL_VERSIONS_FRESH_S)
      return g_versions->text;
  }
  const RunResult version = run({"ffmpeg", "-version"});
  std::string text = _tool_versions_text(version.status == 0 ? version.out : std::string());
  if (with_x264) {
    // x264 names its build in the stream it writes.
    const RunResult trial = run({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi",
                                 "-i", "color=c=black:s=64x64:r=25:d=0.04", "-frames:v", "1",
                                 "-c:v", "libx264", "-f", "h264", "-"});
    const auto at = trial.out.find("x264 - core ");
    if (at != std::string::npos) {
      const auto end = trial.out.find(" - H.264", at);
      // Cuts out the build name: "x264 - core 164 - H.264/MPEG-4" gives "x264 - core 164". Without
      // the end marker 40 characters are taken; without the start marker no line is added.
      text += trial.out.substr(at, end == std::string::npos ? 40 : end - at) + "\n";
    }
  }
  std::lock_guard<std::mutex> lock(g_choice_mutex);
  g_versions = KeptVersions{identity, now, text};
  return text;
}

// All five slots go under one lock. A newly added slot must be reset here too, or it outlives the
// others.
void _reset_tool_choices() {
  std::lock_guard<std::mutex> lock(g_choice_mutex);
  g_encoder_listing.reset();
  g_versions.reset();
  g_encoder_args.reset();
  g_hwaccel_args.reset();
  g_version_line.reset();
}

std::string _ffmpeg_file_arg(const std::filesystem::path& path) { return ffmpeg_file_arg(path); }

// `-ss` before `-i` seeks in the input instead of decoding everything up to `time`. The height -2
// keeps the aspect ratio and makes it even: 1920x1080 at width 250 gives 140, not 140.625.
std::vector<std::string> _thumbnail_args(const std::filesystem::path& source, double time,
                                         const std::filesystem::path& output, int width) {
  return {"ffmpeg",
          "-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-ss",
          format_seconds3(time),
          "-i",
          _ffmpeg_file_arg(source),
          "-frames:v",
          "1",
          "-vf",
          "scale=" + std::to_string(width) + ":-2",
          _ffmpeg_file_arg(output)};
}

void make_thumbnail(const std::filesystem::path& source, double time,
                    const std::filesystem::path& output, int width) {
  if (width <= 0) throw InputError("Thumbnail width must be positive, got " + std::to_string(width));
  // Written as !(time >= 0.0) so that NaN, for which every comparison is false, is refused as
  // well; the upper bound also stops infinity.
  if (!(time >= 0.0) || time > 1e9) {
    throw InputError("Thumbnail time must be a non-negative number of seconds");
  }
  if (output.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) {
      throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
    }
  }
  // Both streams are inherited, so nothing ffmpeg prints is captured here and the error below can
  // only give the exit status.
  ProcessPtr proc = Process::start(_thumbnail_args(source, time, output, width),
                                   {Stream::Inherit, Stream::Inherit});
  const int status = proc->wait();
  if (status != 0) {
    throw ToolError("ffmpeg could not make a thumbnail of " + source.string() + " at " +
                    format_seconds3(time) + " s (exit status " + std::to_string(status) + ")");
  }
}

}  // namespace skarvel
