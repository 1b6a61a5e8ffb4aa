#!/usr/bin/env bash
# File-service benchmarks, each against a baseline measured in the same run:
#   assets server vs nginx (1 KiB keep-alive requests/s; 256 MiB throughput),
#   create_cache_file and merge_file_fragment of 256 MiB vs sha256sum + cp,
#   peak memory of the merge at two file sizes.
# Usage: bench/files/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
bin="$build/bench/files/pondle_files_bench"
[ -x "$bin" ] || { echo "missing $bin (build first)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing (scripts/setup.sh installs nginx-light)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing (scripts/setup.sh installs it)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
big_mib=${PONDLE_BENCH_BIG_MIB:-256}
dur=${PONDLE_BENCH_SECONDS:-5}

work=$(mktemp -d /tmp/pondle-bench-files.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
export XDG_DATA_HOME="$work/data"
cache="$work/data/com.dulvane.pondle/cache"
mkdir -p "$cache"; chmod -R 755 "$work/data"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
port() { "$bin" port; }
# GET over bash's /dev/tcp; prints the body
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}

# --- fixtures -----------------------------------------------------------------
head -c 1024 /dev/urandom > "$work/small"
head -c $((big_mib << 20)) /dev/urandom > "$work/big"
small=$(sha256sum "$work/small" | cut -d' ' -f1)
big=$(sha256sum "$work/big" | cut -d' ' -f1)
cp "$work/small" "$cache/$small"; cp "$work/big" "$cache/$big"
chmod 644 "$cache"/*
cat "$work/big" "$cache/$big" > /dev/null   # into the page cache

# --- servers ------------------------------------------------------------------
ours_port=$(port); nginx_port=$(port)
coproc OURS { exec "$bin" serve "$cache" "$ours_port"; }
pids+=("$OURS_PID")
ready=""
while read -r word _ <&"${OURS[0]}"; do [ "$word" = ready ] && { ready=1; break; }; done
[ -n "$ready" ] || { echo "assets server did not start"; exit 1; }

mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /pondle/cache/ { alias $cache/; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break; sleep 0.1; done

wrk_rps() { wrk -t4 -c64 -d"${dur}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
# bytes per second from wrk's Transfer/sec (KB, MB or GB)
wrk_bps() {
  wrk -t2 -c4 -d"${dur}s" --timeout 30s "$1" | awk '/Transfer\/sec/ {
    v = $2; u = substr(v, length(v) - 1); n = substr(v, 1, length(v) - 2) + 0
    if (u == "KB") n *= 1024; else if (u == "MB") n *= 1048576; else if (u == "GB") n *= 1073741824
    printf "%.0f", n }'
}
for p in "$ours_port" "$nginx_port"; do
  got=$(fetch "$p" "/pondle/cache/$small" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$small" ] || { echo "server on port $p answered wrong bytes"; exit 1; }
done

echo "== assets server vs nginx (wrk, 127.0.0.1)"
wrk -t2 -c8 -d1s "http://127.0.0.1:$ours_port/pondle/cache/$small" >/dev/null  # warm-up
wrk -t2 -c8 -d1s "http://127.0.0.1:$nginx_port/pondle/cache/$small" >/dev/null
# interleaved rounds, best of each, so a drift of the machine hits both alike
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
ours=0; theirs=0
for _ in 1 2; do
  ours=$(best "$ours" "$(wrk_rps "http://127.0.0.1:$ours_port/pondle/cache/$small")")
  theirs=$(best "$theirs" "$(wrk_rps "http://127.0.0.1:$nginx_port/pondle/cache/$small")")
done
echo "1 KiB, keep-alive, 64 connections: assets $ours req/s, nginx $theirs req/s, ratio $(ratio "$ours" "$theirs")x (target >= 0.9)"
ours=0; theirs=0
for _ in 1 2; do
  ours=$(best "$ours" "$(wrk_bps "http://127.0.0.1:$ours_port/pondle/cache/$big")")
  theirs=$(best "$theirs" "$(wrk_bps "http://127.0.0.1:$nginx_port/pondle/cache/$big")")
done
echo "${big_mib} MiB, 4 connections: assets $((ours >> 20)) MiB/s, nginx $((theirs >> 20)) MiB/s, ratio $(ratio "$ours" "$theirs")x (target >= 0.9)"
kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; pids=()
rm -f "$cache/$small" "$cache/$big"

# --- caching and merging vs sha256sum + cp ----------------------------------------
echo "== create_cache_file / merge_file_fragment vs sha256sum + cp (${big_mib} MiB)"
t0=$(now); sha256sum "$work/big" > /dev/null; cp "$work/big" "$work/copy"; t1=$(now)
base=$(elapsed "$t0" "$t1"); rm -f "$work/copy"
out=$("$bin" cache "$work/big")
bin_s=$(echo "$out" | awk '/cache_binary_seconds/ { print $2 }')
url_s=$(echo "$out" | awk '/cache_file_url_seconds/ { print $2 }')
echo "sha256sum + cp: ${base}s"
echo "create_cache_file (bytes given): ${bin_s}s, ratio $(ratio "$bin_s" "$base")x of baseline (lower is better)"
echo "create_cache_file (file URL): ${url_s}s, ratio $(ratio "$url_s" "$base")x of baseline (lower is better)"
t0=$(now); sha256sum "$work/big" > /dev/null; cp "$work/big" "$work/copy"; t1=$(now)
base=$(elapsed "$t0" "$t1"); rm -f "$work/copy"
out=$("$bin" merge "$work/big" 8)
m_s=$(echo "$out" | awk '/merge_seconds/ { print $2 }')
m_peak=$(echo "$out" | awk '/merge_peak_kib/ { print $2 }')
echo "merge_file_fragment (8 pieces): ${m_s}s vs sha256sum + cp ${base}s, ratio $(ratio "$m_s" "$base")x (target <= 1.5)"
head -c $(((big_mib / 4) << 20)) "$work/big" > "$work/quarter"
out=$("$bin" merge "$work/quarter" 8)
q_peak=$(echo "$out" | awk '/merge_peak_kib/ { print $2 }')
echo "merge peak memory: ${m_peak} KiB at ${big_mib} MiB, ${q_peak} KiB at $((big_mib / 4)) MiB, ratio $(ratio "$m_peak" "$q_peak")x (target ~1.0: independent of size)"
