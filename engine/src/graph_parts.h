#pragma once
// Filter-graph pieces shared by the scene render and the re-encoded trim.
#include <string>

#include "skarvel/numfmt.h"
#include "skarvel/scene_params.h"

namespace skarvel {

// Sample format of the silent track given to clips without sound.
inline constexpr const char* SILENCE_SOURCE = "anullsrc=r=48000:cl=stereo";

// Head of an audio chain carrying the sound of window `w` of input 0,
// restarted at time zero. A clip without sound gets silence of the window's
// length instead, so every output has an audio stream.
inline std::string _audio_window(const TimeWindow& w, bool has_audio) {
  if (!has_audio) return std::string(SILENCE_SOURCE) + ":d=" + format_float(w.length());
  return "[0:a]atrim=start=" + format_float(w.start) + ":end=" + format_float(w.end) +
         ",asetpts=PTS-STARTPTS";
}

}  // namespace skarvel
