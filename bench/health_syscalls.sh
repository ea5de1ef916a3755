#!/usr/bin/env bash
# System calls per request of GET /health over HTTPS, counted with `strace -c -f` on the
# server during a bounded wrk run (8 connections, BENCH_SECONDS seconds, 5 by default): all
# calls, and those that look at a file (stat, fstat, lstat, newfstatat, statx, openat).
# Not a test: prints one table row per program. strace slows the server down a lot; the
# figures are counts, not speeds.
#
# The server is an optimised build trusting a test authority made here once (kept in
# build/bench-syscalls/ca, since the build bakes it in). BENCH_BUILD=build/test measures an
# existing test build instead, with the test authority it trusts (sanitizers cost time, not
# system calls). With BASELINE_BUILD set to another build folder (say of an older commit)
# holding its own test-ca/, that build is measured first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${BENCH_SECONDS:-5}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
# The free port, the test authority and certificate, and the switch to HTTPS.
source tests/e2e/lib/https_serving.sh

if [[ -n ${BENCH_BUILD:-} ]]; then
  program=$BENCH_BUILD/ai-server/korvel-ai-server
  ca=$BENCH_BUILD/test-ca
else
  ca=build/bench-syscalls/ca
  mkdir -p "$ca"
  if [[ ! -f $ca/ca.pem ]]; then
    test_authority "$ca" 30
  fi
  cmake -S . -B build/bench-syscalls/build -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_CXX_FLAGS="-O2 -DNDEBUG -Wno-error=maybe-uninitialized" -DKORVEL_TESTS=OFF \
    -DKORVEL_TEST_TRUST_ANCHORS_FILE="$top/$ca/ca.pem" >/dev/null
  cmake --build build/bench-syscalls/build --target korvel-ai-server -j3 >/dev/null
  program=build/bench-syscalls/build/ai-server/korvel-ai-server
fi


measure() {  # $1 program, $2 its authority; prints "requests calls calls/request looks/request"
  local data port https_port pid tracer out
  leaf_certificate "$2" "$work/served"
  data=$(mktemp -d -p "$work")
  port=$(free_port)
  https_port=$(free_port)
  "$1" --data-dir "$data" --port "$port" >"$data.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -q SERVER_READY "$data.out" 2>/dev/null && break; sleep 0.05; done
  serve_certificate "$port" "$https_port" "$work/served" "$2/ca.pem"
  strace -c -f -p "$pid" -o "$data.strace" 2>/dev/null &
  tracer=$!
  sleep 1
  out=$(wrk -t 2 -c 8 -d "${seconds}s" "https://127.0.0.1:$https_port/health" \
    -H "Host: test.example:$https_port")
  kill -INT "$tracer"; wait "$tracer" || true
  kill -TERM "$pid"; wait "$pid" || true
  local requests
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v n="$requests" '
    $NF ~ /^(stat|fstat|lstat|newfstatat|statx|openat)$/ { looks += $4 }
    $NF == "total" { total = $4 }
    END { printf "%s %s %.2f %.2f\n", n, total, total / n, looks / n }' "$data.strace"
  grep -E ' (stat|fstat|lstat|newfstatat|statx|openat)$' "$data.strace" >&2 || true
}

printf '%-10s %10s %12s %14s %14s\n' build requests syscalls syscalls/req file-looks/req
if [[ -n ${BASELINE_BUILD:-} ]]; then
  read -r n total per looks < <(measure "$BASELINE_BUILD/ai-server/korvel-ai-server" \
    "$BASELINE_BUILD/test-ca")
  printf '%-10s %10s %12s %14s %14s\n' baseline "$n" "$total" "$per" "$looks"
fi
read -r n total per looks < <(measure "$program" "$ca")
printf '%-10s %10s %12s %14s %14s\n' this "$n" "$total" "$per" "$looks"
