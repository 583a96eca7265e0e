#pragma once
// Choices about the user's ffmpeg that every render shares (the H.264
// encoder, the decode acceleration), the label font, and thumbnails.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

// Bold sans-serif fonts tried in this order.
inline constexpr std::array<std::string_view, 6> FONT_CANDIDATES = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
    "/Library/Fonts/Arial Bold.ttf",
    "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
    "/System/Library/Fonts/Helvetica.ttc",
    "C:/Windows/Fonts/arialbd.ttf",
};

// The first candidate that exists as a regular file, looked up afresh on
// every call. Throws Error "No bold sans-serif font found; install
// fonts-dejavu-core" when there is none.
std::filesystem::path find_font();

// One H.264 encoder the system can use, in the order they are preferred.
struct EncoderChoice {
  std::string_view name;               // searched for in `ffmpeg -encoders`
  std::vector<std::string> args;       // ffmpeg output arguments selecting it
};
const std::vector<EncoderChoice>& _encoder_choices();

// The ffmpeg output arguments that select and tune the video encoder, chosen
// once per process: the first of h264_nvenc, libx264, h264_vaapi that the
// ffmpeg build lists AND that encodes a trial frame with exactly these
// arguments (a build may list hardware encoders the machine lacks). Throws
// ToolError "No usable H.264 encoder found in ffmpeg build" when none works;
// nothing is remembered then. A missing ffmpeg fails with the launcher's
// error. Thread-safe.
std::vector<std::string> _video_encoder_args();

// ffmpeg input arguments for hardware decoding: {"-hwaccel", "cuda"} when
// the build lists cuda and a CUDA device can be opened, else empty. Chosen
// once per process (the empty choice too). Thread-safe.
std::vector<std::string> _decode_hwaccel_args();

// The trial run that proves an encoder argument list works here: one tiny
// generated frame encoded and thrown away.
std::vector<std::string> _encoder_trial_args(const std::vector<std::string>& encoder_args);
// The trial run that proves a CUDA device can be opened.
std::vector<std::string> _cuda_trial_args();

// The first line of `ffmpeg -version` (empty when it exits non-zero), read
// once per process: what rendered files are keyed by, since another build
// may render other bytes from the same command. A missing ffmpeg fails with
// the launcher's error. Thread-safe.
std::string _ffmpeg_version_line();

// True when `ffmpeg -encoders` lists `name` (read once per process).
bool _ffmpeg_has_encoder(std::string_view name);

// What rendered bytes depend on in the user's ffmpeg: the release and
// library versions (_tool_versions_text of `ffmpeg -version`) and, when
// `with_x264` is set, the x264 build a trial frame names. Read again
// whenever the ffmpeg program on the search path is another file than at
// the last read, or the last read is 10 minutes old, so an upgrade under a
// running process counts for its next render. A missing ffmpeg fails with
// the launcher's error. Thread-safe.
std::string _render_tool_versions(bool with_x264);

// Forgets the remembered encoder and acceleration choices (tests only).
void _reset_tool_choices();

// A file path as an ffmpeg/ffprobe argument: relative paths get a "./"
// prefix so that a name such as "-x.mp4" or "http:x.mp4" is always read as a
// local file, never as an option or a protocol. Absolute paths are unchanged.
std::string _ffmpeg_file_arg(const std::filesystem::path& path);

// The ffmpeg command line of make_thumbnail.
std::vector<std::string> _thumbnail_args(const std::filesystem::path& source, double time,
                                         const std::filesystem::path& output, int width = 320);

// Writes one JPEG frame of `source` at `time` seconds, scaled to `width`
// pixels wide (height keeps the aspect ratio, rounded to even), creating the
// output's folder. Throws ToolError when ffmpeg cannot start or fails.
void make_thumbnail(const std::filesystem::path& source, double time,
                    const std::filesystem::path& output, int width = 320);

}  // namespace skarvel
