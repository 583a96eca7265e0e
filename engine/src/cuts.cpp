/*
 * Cuts one clip and joins finished scenes by building ffmpeg command lines and running them. A cut
 * either copies the streams into a temporary file that is then renamed over the output, or
 * re-encodes through a filter graph with progress reports. Joining writes a list file, and a
 * chapter file if there are chapters, beside the output, and copies the scenes together. Argument
 * building is kept apart from running, and failures surface as exceptions.
 */
#include "skarvel/cuts.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"
#include "graph_parts.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// A bare file name has no parent and needs no folder. An existing folder is not an error for
// create_directories.
void create_parent(const fs::path& output) {
  if (!output.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
}


std::string trim_ws(const std::string& s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The last `n` characters of UTF-8 text, never starting inside a character.
std::string last_chars(const std::string& s, std::size_t n) {
  std::size_t start = s.size();
  for (std::size_t count = 0; start > 0 && count < n;) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(start);
}

// A working file of one ffmpeg run, read only by that run.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check after it also catches a write that fails only at that
  // point, such as on a full disk.
  out.close();
  if (!out) throw Error("Cannot write " + path.string());
}

}  // namespace

// "-ss" stands before "-i" and so seeks in the input, which is why "-t" takes a length and not an
// end time: 12 to 20 becomes a seek to 12 and a length of 8. Because packets are copied, the
// picture can only start cleanly at a keyframe. The "?" in "0:a?" lets a clip without sound pass.
std::vector<std::string> _trim_copy_args(const fs::path& source, const fs::path& temporary,
                                         double start, double end) {
  return {"ffmpeg", "-y", "-v", "error",
          "-ss", format_seconds3(start),
          "-i", _ffmpeg_file_arg(source),
          "-t", format_seconds3(end - start),
          "-map", "0:v:0", "-map", "0:a?",
          "-c", "copy",
          "-avoid_negative_ts", "make_non_negative",
          "-movflags", "+faststart",
          _ffmpeg_file_arg(temporary)};
}

void trim_copy(const fs::path& source, const fs::path& output, double start, double end) {
  create_parent(output);
  const fs::path temporary = hidden_part_path(output);
  // Set up before ffmpeg runs, so the temporary file is covered on every way out, including the
  // throws below.
  RemoveOnExit cleanup(temporary);
  const RunResult r = run(_trim_copy_args(source, temporary, start, end));
  if (r.status != 0) {
    const std::string err = trim_ws(r.err);
    // Only the tail is kept, as ffmpeg usually prints the reason for a failure last.
    throw ToolError(err.empty() ? "ffmpeg failed" : last_chars(err, 300));
  }
  // The output path is touched only after ffmpeg has succeeded, so a failed run leaves an earlier
  // output as it was.
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) throw Error("Cannot replace " + output.string() + ": " + ec.message());
}

// Both chains cut the same window and restart their timestamps at zero, which keeps picture and
// sound aligned. The labels [vout] and [aout] must match the "-map" arguments in
// _render_trimmed_args.
std::string _trimmed_filter(const SceneParams& params, double duration, int fps, bool has_audio) {
  const TimeWindow w = trim_window(params, duration);
  return "[0:v]trim=start=" + format_float(w.start) + ":end=" + format_float(w.end) +
         ",setpts=PTS-STARTPTS,fps=" + format_int(fps) + "[vout];" +
         _audio_window(w, has_audio) + ",volume=" + format_float(params.audio_gain_db) +
         "dB[aout]";
}

// Position matters to ffmpeg: the hwaccel options apply to the input and must precede "-i", while
// the encoder options apply to the output and must come before its name. "-progress pipe:1" sends
// progress to standard output.
std::vector<std::string> _render_trimmed_args(const fs::path& source, const fs::path& output,
                                              const SceneParams& params, const ClipInfo& info,
                                              int fps, const std::vector<std::string>& hwaccel,
                                              const std::vector<std::string>& encoder) {
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning"};
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  args.insert(args.end(),
              {"-i", _ffmpeg_file_arg(source), "-filter_complex",
               _trimmed_filter(params, info.duration, fps, info.has_audio), "-map", "[vout]",
               "-map", "[aout]"});
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-r", format_int(fps), "-c:a", "aac", "-b:a", "192k", "-movflags",
                           "+faststart", "-progress", "pipe:1", _ffmpeg_file_arg(output)});
  return args;
}

void render_trimmed(const fs::path& source, const fs::path& output, const SceneParams& params,
                    const ClipInfo& info, int fps, const ProgressCallback& progress,
                    std::optional<double> expected, const ProcessRegistry& registry) {
  create_parent(output);
  const auto args = _render_trimmed_args(source, output, params, info, fps,
                                         _decode_hwaccel_args(), _video_encoder_args());
  // A missing or zero expectation is replaced by 1.0, so the total handed on for the progress
  // calculation is not zero.
  _run_with_progress(args, expected.value_or(0.0) != 0.0 ? *expected : 1.0, progress, registry);
}

// Without POIs the length is simply x2 + y2, so 5 and 3 give 8 whatever the clip's duration.
// Negative results become 0.
double expected_trimmed_duration(const SceneParams& params, double duration) {
  if (params.pois.empty()) return std::max(0.0, params.x2 + params.y2);
  const TimeWindow w = trim_window(params, duration);
  return std::max(0.0, w.length());
}

// Paths are made absolute because ffmpeg resolves relative ones against the list file's folder.
// The list has one entry per line, so a path with a line break cannot be written in it.
std::string _concat_list_text(const std::vector<fs::path>& scenes) {
  std::string text;
  for (const auto& scene : scenes) {
    const std::string path = fs::weakly_canonical(fs::absolute(scene)).string();
    if (path.find_first_of("\r\n") != std::string::npos) {
      throw InputError("Cannot join a scene whose path has a line break: " + path);
    }
    text += "file '";
    for (char c : path) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        text += "'\\''";
      } else {
        text += c;
      }
    }
    text += "'\n";
  }
  return text;
}

// Replaces the extension, so reel.mp4 gives reel.concat.txt in the same folder.
fs::path _concat_list_path(const fs::path& output) {
  fs::path list = output;
  list.replace_extension(".concat.txt");
  return list;
}

fs::path _concat_metadata_path(const fs::path& output) {
  fs::path metadata = output;
  metadata.replace_extension(".ffmetadata.txt");
  return metadata;
}

// "-safe 0" is needed because the list holds absolute paths. An empty metadata_file means no
// chapters; otherwise it is the second input, index 1, which is what "-map_chapters 1" refers to.
std::vector<std::string> _concat_args(const fs::path& list_file, const fs::path& output,
                                      const fs::path& metadata_file) {
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning",
                                   "-f", "concat", "-safe", "0", "-i", _ffmpeg_file_arg(list_file)};
  if (!metadata_file.empty()) {
    args.insert(args.end(), {"-i", _ffmpeg_file_arg(metadata_file), "-map_chapters", "1"});
  }
  args.insert(args.end(), {"-c", "copy", "-movflags", "+faststart", _ffmpeg_file_arg(output)});
  return args;
}

void concat_scenes(const std::vector<fs::path>& scenes, const fs::path& output,
                   const std::vector<Chapter>& chapters) {
  // ffmpeg skips a scene it cannot open after the first and still exits 0
  // with a shortened reel, so missing scenes are refused up front and an
  // unopenable one is caught in its report below.
  for (const auto& scene : scenes) {
    if (!fs::is_regular_file(scene)) {
      throw NotFoundError("concat failed:\nScene file not found: " + scene.string());
    }
  }
  create_parent(output);
  // Built before the list file is created, so a refused path leaves no working file behind.
  const std::string text = _concat_list_text(scenes);
  const fs::path list = _concat_list_path(output);
  RemoveOnExit cleanup(list);
  write_text(list, text);
  fs::path metadata;
  // Optional because the guard is needed only with chapters, yet must live until ffmpeg has
  // finished reading the file.
  std::optional<RemoveOnExit> metadata_cleanup;
  if (!chapters.empty()) {
    metadata = _concat_metadata_path(output);
    metadata_cleanup.emplace(metadata);
    write_text(metadata, _ffmetadata_text(chapters));
  }
  const RunResult r = run(_concat_args(list, output, metadata));
  // This relies on ffmpeg's own wording and on the log level in _concat_args, which must stay high
  // enough for errors to be printed.
  if (r.status != 0 || r.err.find("Impossible to open '") != std::string::npos) {
    throw ToolError("concat failed:\n" + r.err);
  }
}

}  // namespace skarvel
