#!/usr/bin/env bash
# Throughput of the editor service on loopback, measured with wrk:
#  1. 64 KiB byte ranges at random offsets of a 200 MB clip through /video/,
#     against nginx serving the same file in the same run (ratio);
#  2. GET /api/clips of a 100-clip game at 32 connections (requests per
#     second, p99 latency), with the service's resident memory before and
#     after.
#   bench/service_bench.sh [build folder, default build] [seconds, default 10]
# Needs wrk and nginx (scripts/install-deps.sh --test installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-10}"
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
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
field() { grep -E "$1" | head -1 | awk '{print $2}'; }

# --- 1. byte ranges -------------------------------------------------------
mkdir -p "$work/big"
head -c 200000000 /dev/urandom > "$work/big/big.mp4"   # served as bytes; never decoded
chmod 755 "$work" "$work/big"; chmod 644 "$work/big/big.mp4"   # nginx workers run unprivileged
cat > "$work/range.lua" <<'LUA'
local path
function init(args) path = args[1] end
function request()
  local start = math.random(0, 3000) * 65536
  return wrk.format("GET", path, {["Range"] = "bytes=" .. start .. "-" .. (start + 65535)})
end
LUA

port=$(free_port)
"$exe" --no-proxy --port "$port" "$work/big" > "$work/svc1.log" 2>&1 &
pids+=($!)
wait_port "$port"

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
  server { listen 127.0.0.1:$nport; root $work/big; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nport"

curl -s -o /dev/null -w '' -H 'Range: bytes=0-65535' "http://127.0.0.1:$port/video/big.mp4"
svc=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/range.lua" "http://127.0.0.1:$port" -- /video/big.mp4)
ngx=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/range.lua" "http://127.0.0.1:$nport" -- /big.mp4)
svc_rps=$(echo "$svc" | field '^Requests/sec')
ngx_rps=$(echo "$ngx" | field '^Requests/sec')
echo "64 KiB ranges of a 200 MB clip, 16 connections, ${seconds}s:"
echo "  service  $svc_rps req/s  p99 $(echo "$svc" | field '^ +99%')  $(echo "$svc" | field '^Transfer/sec')/s"
echo "  nginx    $ngx_rps req/s  p99 $(echo "$ngx" | field '^ +99%')  $(echo "$ngx" | field '^Transfer/sec')/s"
echo "  ratio service/nginx: $(python3 -c "print(f'{$svc_rps/$ngx_rps:.2f}')")"
if echo "$svc" | grep -q 'Non-2xx'; then echo "  service: $(echo "$svc" | grep 'Non-2xx')"; fi
if echo "$ngx" | grep -q 'Non-2xx'; then echo "  nginx: $(echo "$ngx" | grep 'Non-2xx')"; fi

# --- 2. /api/clips of a 100-clip game --------------------------------------
mkdir -p "$work/game100"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=160x120:rate=30:duration=1 \
  -f lavfi -i sine=duration=1 -c:v libx264 -preset ultrafast -c:a aac -shortest "$work/seed.mp4"
for i in $(seq -w 1 100); do cp "$work/seed.mp4" "$work/game100/clip_$i.mp4"; done
port2=$(free_port)
"$exe" --no-proxy --port "$port2" "$work/game100" > "$work/svc2.log" 2>&1 &
svc2=$!
pids+=($svc2)
wait_port "$port2"
curl -s -o /dev/null "http://127.0.0.1:$port2/api/clips"   # probes once; later calls hit the cache
before=$(rss_kb "$svc2")
clips=$(wrk -t2 -c32 -d"${seconds}s" --latency "http://127.0.0.1:$port2/api/clips")
after=$(rss_kb "$svc2")
echo "GET /api/clips of a 100-clip game, 32 connections, ${seconds}s:"
echo "  $(echo "$clips" | field '^Requests/sec') req/s  p99 $(echo "$clips" | field '^ +99%')"
echo "  resident memory: ${before} kB before, ${after} kB after"
if echo "$clips" | grep -q 'Non-2xx'; then echo "  $(echo "$clips" | grep 'Non-2xx')"; fi
