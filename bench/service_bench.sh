#!/usr/bin/env bash
# The editor service against nginx on loopback, in one run, figure by figure:
#  1. 64 KiB byte ranges at random offsets of a 200 MB clip through /video/,
#     16 connections (requests per second, p99, ratio to nginx);
#  2. one whole download of the 200 MB clip (MB/s, best of 3, ratio);
#  3. GET /api/clips of a 100-clip game at 32 connections (p99; nginx serves
#     the same answer as a file, for scale);
#  4. a long run at 64 connections mixing video ranges and API calls: errors
#     and the service's resident memory after the first 10 s and at the end.
#   bench/service_bench.sh [build folder, default build] [seconds per figure,
#                          default 10] [seconds of the mixed run, default 60]
# Needs wrk and nginx (scripts/install-deps.sh --test installs both). Run it
# on a quiet machine: wrk, nginx and the service share the cores.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-10}"
mix_seconds="${3:-60}"
exe="$build/service/skarvel-video"
[[ -x "$exe" ]] || { echo "build the service first ($exe)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port
  for _ in $(seq 1 1200); do  # a loaded machine probes the 100 clips slowly
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
field() { grep -E "$1" | head -1 | awk '{print $2}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
# Socket errors plus answers that are not 2xx/3xx, from wrk's report.
errors() {
  python3 -c '
import re, sys
t = sys.stdin.read()
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", t)
n = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(sum(map(int, m.groups())) if m else 0, int(n.group(1)) if n else 0)'
}

# --- the game: 99 small clips and one 200 MB clip ----------------------------
game="$work/game"
mkdir -p "$game" "$work/www"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=30:duration=1 \
  -f lavfi -i sine=duration=1 -c:v libx264 -preset ultrafast -c:a aac -shortest "$work/seed.mp4"
for i in $(seq -w 1 99); do cp "$work/seed.mp4" "$game/clip_$i.mp4"; done
# A real clip (lossless 720p test pattern, looped by stream copy), so that
# the game's listing probes it like any other.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30:duration=1 \
  -c:v libx264 -preset ultrafast -qp 0 "$work/seed720.mp4"
ffmpeg -nostdin -v error -stream_loop 99 -i "$work/seed720.mp4" -c copy "$game/big.mp4"
ln "$game/big.mp4" "$work/www/big.mp4"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/big.mp4"   # nginx workers run unprivileged
size_mb=$(( $(stat -c %s "$game/big.mp4") / 1000000 ))

port=$(free_port)
"$exe" --no-proxy --port "$port" "$game" > "$work/svc.log" 2>&1 &
svc=$!
pids+=($svc)
wait_port "$port"
svc_url="http://127.0.0.1:$port"
curl -sf -o "$work/www/clips.json" "$svc_url/api/clips"   # probes once; later calls hit the cache
chmod 644 "$work/www/clips.json"

nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  sendfile on;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nport"
ngx_url="http://127.0.0.1:$nport"

cat > "$work/range.lua" <<'LUA'
local path
function init(args) path = args[1] end
function request()
  local start = math.random(0, 3000) * 65536
  return wrk.format("GET", path, {["Range"] = "bytes=" .. start .. "-" .. (start + 65535)})
end
LUA
# Half video ranges, the rest API reads: the clip list and the preview status.
cat > "$work/mix.lua" <<'LUA'
local video, list, other
function init(args) video, list, other = args[1], args[2], args[3] end
function request()
  local pick = math.random(1, 4)
  if pick <= 2 then
    local start = math.random(0, 3000) * 65536
    return wrk.format("GET", video, {["Range"] = "bytes=" .. start .. "-" .. (start + 65535)})
  elseif pick == 3 then
    return wrk.format("GET", list)
  end
  return wrk.format("GET", other)
end
LUA

echo "Loopback, $(nproc) cores (wrk, nginx and the service share them)."

# --- 1. byte ranges -------------------------------------------------------
svc_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/range.lua" "$svc_url" -- /video/big.mp4)
ngx_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/range.lua" "$ngx_url" -- /big.mp4)
svc_rps=$(echo "$svc_out" | field '^Requests/sec')
ngx_rps=$(echo "$ngx_out" | field '^Requests/sec')
echo "1. 64 KiB ranges of a ${size_mb} MB clip, 16 connections, ${seconds}s:"
printf '   %-8s %10s req/s  p99 %-9s errors %s\n' service "$svc_rps" "$(echo "$svc_out" | field '^ +99%')" "$(echo "$svc_out" | errors)"
printf '   %-8s %10s req/s  p99 %-9s errors %s\n' nginx "$ngx_rps" "$(echo "$ngx_out" | field '^ +99%')" "$(echo "$ngx_out" | errors)"
echo "   service/nginx: $(ratio "$svc_rps" "$ngx_rps")"

# --- 2. one whole download --------------------------------------------------
best_speed() {  # url; bytes per second of the best of 3
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -sf -o /dev/null -w '%{speed_download}' "$1")
    best=$(python3 -c "print(max($best, $s))")
  done
  echo "$best"
}
svc_bps=$(best_speed "$svc_url/video/big.mp4")
ngx_bps=$(best_speed "$ngx_url/big.mp4")
echo "2. whole ${size_mb} MB download, one connection, best of 3:"
printf '   %-8s %10.0f MB/s\n' service "$(python3 -c "print($svc_bps/1e6)")"
printf '   %-8s %10.0f MB/s\n' nginx "$(python3 -c "print($ngx_bps/1e6)")"
echo "   service/nginx: $(ratio "$svc_bps" "$ngx_bps")"

# --- 3. /api/clips of a 100-clip game --------------------------------------
svc_out=$(wrk -t2 -c32 -d"${seconds}s" --latency "$svc_url/api/clips")
ngx_out=$(wrk -t2 -c32 -d"${seconds}s" --latency "$ngx_url/clips.json")
echo "3. GET /api/clips of a 100-clip game ($(stat -c %s "$work/www/clips.json") bytes), 32 connections, ${seconds}s:"
printf '   %-8s %10s req/s  p99 %-9s errors %s\n' service "$(echo "$svc_out" | field '^Requests/sec')" "$(echo "$svc_out" | field '^ +99%')" "$(echo "$svc_out" | errors)"
printf '   %-8s %10s req/s  p99 %-9s errors %s  (the same answer as a file)\n' nginx "$(echo "$ngx_out" | field '^Requests/sec')" "$(echo "$ngx_out" | field '^ +99%')" "$(echo "$ngx_out" | errors)"

# --- 4. a long mixed run --------------------------------------------------
wrk -t2 -c64 -d"${mix_seconds}s" --latency -s "$work/mix.lua" "$svc_url" -- /video/big.mp4 /api/clips /api/proxy > "$work/mix_svc.txt" &
wrk_pid=$!
sleep 10
rss10=$(rss_kb "$svc")
wait "$wrk_pid"
rss_end=$(rss_kb "$svc")
ngx_out=$(wrk -t2 -c64 -d"${mix_seconds}s" --latency -s "$work/mix.lua" "$ngx_url" -- /big.mp4 /clips.json /clips.json)
svc_out=$(cat "$work/mix_svc.txt")
echo "4. ${mix_seconds}s at 64 connections, half video ranges, half API reads:"
printf '   %-8s %10s req/s  p99 %-9s errors %s\n' service "$(echo "$svc_out" | field '^Requests/sec')" "$(echo "$svc_out" | field '^ +99%')" "$(echo "$svc_out" | errors)"
printf '   %-8s %10s req/s  p99 %-9s errors %s\n' nginx "$(echo "$ngx_out" | field '^Requests/sec')" "$(echo "$ngx_out" | field '^ +99%')" "$(echo "$ngx_out" | errors)"
echo "   service resident memory: ${rss10} kB after 10 s, ${rss_end} kB at the end ($(python3 -c "print(f'{($rss_end-$rss10)*100/$rss10:+.1f}')")%)"
echo "   (errors: socket errors, then answers other than 2xx/3xx)"
