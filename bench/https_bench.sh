#!/usr/bin/env bash
# HTTPS against plain HTTP on one server, on loopback, with one certificate from a test
# authority made here: (a) wrk keep-alive GET /health with 64 connections over HTTPS and over
# HTTP (requests per second, p99; target >= 0.8x and <= 5 ms), (b) new TLS handshakes per
# second (openssl s_time -new) against the listener and against openssl s_server with the same
# key and chain (target >= 0.8x), (c) ten certificate reloads during a wrk run (target: no
# failed request). Not a test: prints figures and ratios measured in the same run.
#
# The server is an optimised build that trusts the authority made here (a release build
# trusts the built-in roots alone, so it could not serve this certificate): build/bench,
# removed at the end. BENCH_BUILD=build/test runs an existing test build instead, with the
# test authority it trusts (its figures then carry the sanitizers' cost).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${BENCH_SECONDS:-5}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; [[ -n "${BENCH_BUILD:-}" ]] || rm -rf build/bench' EXIT

# The free port, the test authority and certificate, and the switch to HTTPS.
source tests/e2e/lib/https_serving.sh
bench_authority "$work"
leaf() { leaf_certificate "$work" "$work/$1"; }  # $1 name of the files
leaf served

if [[ -n "${BENCH_BUILD:-}" ]]; then
  program=$BENCH_BUILD/ai-server/korvel-ai-server
else
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O2 -DNDEBUG -Wno-error=maybe-uninitialized" \
    -DKORVEL_TESTS=OFF -DKORVEL_TEST_TRUST_ANCHORS_FILE="$work/ca.pem" >/dev/null
  cmake --build build/bench --target korvel-ai-server -j3 >/dev/null
  program=build/bench/ai-server/korvel-ai-server
fi

port=$(free_port)
https_port=$(free_port)
KORVEL_TEST_TLS_ROUND_MS=1000 "$program" --data-dir "$work/data" --port "$port" >"$work/out" 2>&1 &
for _ in $(seq 200); do grep -q SERVER_READY "$work/out" 2>/dev/null && break; sleep 0.05; done

wrk_run() {  # $1 url, then wrk's own arguments
  local url=$1
  shift
  wrk -t 4 -c 64 -d "${seconds}s" --latency "$@" "$url"
}
plain=$(wrk_run "http://127.0.0.1:$port/health" -H 'Host: localhost')

serve_certificate "$port" "$https_port" "$work/served" "$work/ca.pem"
secure=$(wrk_run "https://127.0.0.1:$https_port/health" -H "Host: test.example:$https_port")

rps() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99() { awk '$1=="99%" {print $2}' <<<"$1"; }
printf '(a) GET /health, 64 connections\n'
printf '    http   %10s req/s  p99 %s\n' "$(rps "$plain")" "$(p99 "$plain")"
printf '    https  %10s req/s  p99 %s  ratio %.2f\n' "$(rps "$secure")" "$(p99 "$secure")" \
  "$(echo "$(rps "$secure") / $(rps "$plain")" | bc -l)"

# New handshakes per second of wall time: s_time's own rates count its user CPU time or
# whole seconds.
handshakes() {  # $1 port
  local start end count
  start=$(date +%s.%N)
  count=$(openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in/ {print $1; exit}')
  end=$(date +%s.%N)
  printf '%.0f' "$(echo "$count / ($end - $start)" | bc -l)"
}
ours=$(handshakes "$https_port")
reference_port=$(free_port)
openssl s_server -quiet -accept "$reference_port" -cert "$work/served.pem" -key "$work/served.key" \
  -www >/dev/null 2>&1 &
sleep 0.5
theirs=$(handshakes "$reference_port")
printf '(b) new handshakes  listener %s/s  s_server %s/s  ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$ours / $theirs" | bc -l)"

# (c) ten reloads during one wrk run: every request must succeed.
wrk -t 4 -c 64 -d 12s "https://127.0.0.1:$https_port/health" -H "Host: test.example:$https_port" \
  >"$work/reload" &
load=$!
for i in $(seq 10); do
  leaf "next$i"
  cp "$work/next$i.key" "$work/served.key"
  cp "$work/next$i.pem" "$work/served.pem"
  sleep 1.1
done
wait "$load"
errors=$(awk '/Socket errors|Non-2xx/ {print}' "$work/reload")
printf '(c) ten reloads under load: %s requests, %s\n' "$(awk '/requests in/ {print $1}' "$work/reload")" \
  "${errors:-no failed request}"
