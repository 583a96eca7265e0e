#!/usr/bin/env bash
# Creates a small demo games library of generated clips (test pictures with
# a tone), for trying the editor without recorded games:
#   scripts/make-demo-library.sh [--size WxH] DIR
# Three games of three 8-second clips each (640x360 unless --size says
# otherwise), with game.json and a clips.json holding one POI per clip. An
# existing complete library is kept.
set -euo pipefail
size=640x360
if [[ "${1:-}" == "--size" ]]; then size="$2"; shift 2; fi
dir="${1:?usage: make-demo-library.sh [--size WxH] DIR}"
if [[ -f "$dir/.demo-complete" ]]; then exit 0; fi
mkdir -p "$dir"

make_clip() {  # source-filter frequency output
  ffmpeg -nostdin -v error -y \
    -f lavfi -i "$1=size=$size:rate=30:duration=8" \
    -f lavfi -i "sine=frequency=$2:sample_rate=48000:duration=8" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 15 -c:a aac -b:a 96k -shortest \
    -movflags +faststart "$3"
}

games=(
  "game_20260912_1830|Home vs. Harbour Hawks|Home|Harbour Hawks|City Hall|2026-09-12T18:30:00"
  "game_20260919_1800|Cup round 1|Home|Lakeside|Lakeside Arena|2026-09-19T18:00:00"
  "game_20260926_1715|League match|Home|Northern Lights|Home Gym|2026-09-26T17:15:00"
)
sources=(testsrc2 smptehdbars rgbtestsrc)
freqs=(440 550 660)

for g in "${games[@]}"; do
  IFS='|' read -r id title team opponent venue start <<<"$g"
  game="$dir/$id"
  mkdir -p "$game"
  clips_json=""
  for i in 0 1 2; do
    hhmmss=$(printf '%s%02d%02d' "${start:11:2}" "$((${start:14:2} + i * 3))" 5)
    name="rally_${hhmmss}.mp4"
    [[ -f "$game/$name" ]] || make_clip "${sources[$i]}" "${freqs[$i]}" "$game/$name"
    poi=$(printf '%d.5' "$((3 + i))")
    clips_json+="${clips_json:+,}
    {\"filename\": \"$name\", \"pois\": [$poi], \"clicks\": [], \"order\": $((i + 1)), \"enabled\": true}"
  done
  cat >"$game/game.json" <<JSON
{"game": {"title": "$title", "team": "$team", "opponent": "$opponent", "venue": "$venue", "start_iso": "$start"}}
JSON
  cat >"$game/clips.json" <<JSON
{
  "version": 2,
  "defaults": {"x2": 3.0, "y2": 2.0, "x3": 1.0, "y3": 1.0, "game_name": "$title"},
  "clips": [$clips_json
  ]
}
JSON
done
touch "$dir/.demo-complete"
