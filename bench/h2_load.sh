#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on one server, on loopback, in one run: (a) h2load over h2c on
# GET /health with 64 connections x 10 streams against h2load --h1 with 640 connections (the
# same requests in flight): requests per second and p99 (target >= 1.0x); (b) over TLS, ALPN
# h2 against nghttpd serving the same body with the same certificate (target >= 0.8x); (c)
# the latency of /health on another connection while each flood (rapid reset, CONTINUATION,
# SETTINGS, PING, empty DATA) runs into its GOAWAY; (d) the server's RSS with 1,000 idle
# HTTP/2 connections; (e) a streamed chat completion over HTTP/2 against HTTP/1.1 with the
# stand-in and the real engine (bench/h2_stream.mjs). Not a test: prints figures and ratios
# measured in the same run.
#
# The server is an optimised build that trusts the authority made here: build/bench, removed
# at the end. BENCH_BUILD=build/test runs an existing test build instead (its figures then
# carry the sanitizers' cost).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
requests=${BENCH_REQUESTS:-200000}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; [[ -n "${BENCH_BUILD:-}" ]] || rm -rf build/bench' EXIT

# The free port, the test authority and certificate, and the switch to HTTPS.
source tests/e2e/lib/https_serving.sh
bench_authority "$work"
leaf_certificate "$work" "$work/served"

if [[ -n "${BENCH_BUILD:-}" ]]; then
  program=$BENCH_BUILD/ai-server/korvel-ai-server
else
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O2 -DNDEBUG -Wno-error=maybe-uninitialized" \
    -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON -DKORVEL_TEST_TRUST_ANCHORS_FILE="$work/ca.pem" >/dev/null
  cmake --build build/bench --target korvel-ai-server standin_llama_server -j3 >/dev/null
  program=build/bench/ai-server/korvel-ai-server
fi

ulimit -n 8192 2>/dev/null || true
port=$(free_port)
https_port=$(free_port)
KORVEL_TEST_TLS_ROUND_MS=1000 "$program" --data-dir "$work/data" --port "$port" >"$work/out" 2>&1 &
server=$!
for _ in $(seq 200); do grep -q SERVER_READY "$work/out" 2>/dev/null && break; sleep 0.05; done

# h2load's figures: requests per second, and the p99 of its request times from its log; a
# run with any answer but 2xx is no measure.
check_codes() { grep -q ' 0 3xx, 0 4xx, 0 5xx' <<<"$1" || { echo "h2load: not every answer was 2xx" >&2; echo "$1" >&2; exit 1; }; }
load() {  # h2load's arguments
  local log=$work/h2load.log out
  out=$(h2load --log-file="$log" "$@" 2>&1)
  check_codes "$out"
  local rps p99
  rps=$(awk '/finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /req\/s/) {print $(i - 1); exit}}' <<<"$out")
  p99=$(awk '{print $3 / 1000}' "$log" | sort -n | awk '{a[NR] = $1} END {printf "%.2fms", a[int(NR * 0.99)]}')
  rm -f "$log"
  echo "$rps $p99"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# The idle connections and the floods first, on a fresh server, before HTTPS takes the
# plain port's state-changing routes away.
printf '(d) RSS with idle HTTP/2 connections\n'
rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
before=$(rss)
node bench/h2_idle.mjs "$port" 1000 "$server"
printf '    before %s KiB\n' "$before"

printf '(c) /health on another connection during each flood (median / most of 20 requests)\n'
node bench/h2_floods.mjs "$port"

read -r h2_rps h2_p99 < <(load -n "$requests" -c 64 -m 10 "http://127.0.0.1:$port/health")
read -r h1_rps h1_p99 < <(load --h1 -n "$requests" -c 640 -m 1 "http://127.0.0.1:$port/health")
printf '(a) GET /health, 640 requests in flight\n'
printf '    h2c  64 x 10   %10s req/s  p99 %s\n' "$h2_rps" "$h2_p99"
printf '    h1   640       %10s req/s  p99 %s  h2c/h1 %s\n' "$h1_rps" "$h1_p99" "$(ratio "$h2_rps" "$h1_rps")"

serve_certificate "$port" "$https_port" "$work/served" "$work/ca.pem"
mkdir -p "$work/htdocs"
curl -s -H 'host: localhost' "http://127.0.0.1:$port/health" >"$work/htdocs/health"
reference_port=$(free_port)
nghttpd -d "$work/htdocs" "$reference_port" "$work/served.key" "$work/served.pem" >/dev/null 2>&1 &
sleep 0.5
tls_args=(-n "$requests" -c 64 -m 10)
read -r ours ours_p99 < <(load "${tls_args[@]}" -H ":authority: test.example:$https_port" \
  "https://127.0.0.1:$https_port/health")
read -r theirs theirs_p99 < <(load "${tls_args[@]}" "https://127.0.0.1:$reference_port/health")
printf '(b) ALPN h2 over TLS, 64 x 10\n'
printf '    server   %10s req/s  p99 %s\n' "$ours" "$ours_p99"
printf '    nghttpd  %10s req/s  p99 %s  ratio %s\n' "$theirs" "$theirs_p99" "$(ratio "$ours" "$theirs")"


printf '(e) a streamed chat completion, HTTP/2 against HTTP/1.1\n'
kill -TERM "$server"; wait "$server" || true
node bench/h2_stream.mjs "$(dirname "$(dirname "$program")")"
