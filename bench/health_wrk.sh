#!/usr/bin/env bash
# Requests per second and p99 latency of GET /health on loopback with wrk, for 4 and 64
# connections, without and with a tls/state.json in the data directory (every request reads
# it). Builds the release server first. Not a test: prints a table, and the ratio of each row
# against the first one measured in the same run. With BASELINE_PROGRAM set to another build
# of the server (say of an older commit), each case runs on both, one after the other, and
# the ratio is this build's requests per second over the baseline's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${BENCH_SECONDS:-5}

cmake -S . -B build/local -G Ninja -DCMAKE_BUILD_TYPE= \
  "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized" -DKORVEL_TESTS=OFF >/dev/null
cmake --build build/local --target korvel-ai-server >/dev/null
program=build/local/ai-server/korvel-ai-server

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run_case() {  # $1 tls state present (0/1), $2 connections, $3 program
  local dir port pid out rps p99
  dir=$(mktemp -d)
  port=$(free_port)
  if [[ $1 == 1 ]]; then
    mkdir -p "$dir/tls"
    printf '{\n  "enabled": false,\n  "domain": null,\n  "expires_at": null,\n  "last_error": null,\n  "config": null,\n  "pending_config": null,\n  "material": null,\n  "renew_at": null,\n  "ari_check_at": null,\n  "retry_at": null,\n  "failures": 0\n}' >"$dir/tls/state.json"
  fi
  "$3" --data-dir "$dir" --port "$port" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -q SERVER_READY "$dir/out" 2>/dev/null && break; sleep 0.05; done
  out=$(wrk -t "$(( $2 < 4 ? $2 : 4 ))" -c "$2" -d "${seconds}s" --latency -H 'Host: localhost' \
    "http://127.0.0.1:$port/health")
  kill -TERM "$pid"; wait "$pid" || true
  rm -rf "$dir"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

if [[ -n ${BASELINE_PROGRAM:-} ]]; then
  printf '%-10s %-6s %12s %10s %12s %10s %8s\n' tls-state conns base-req/s base-p99 req/s p99 ratio
  for tls in 0 1; do
    for conns in 4 64; do
      read -r brps bp99 < <(run_case "$tls" "$conns" "$BASELINE_PROGRAM")
      read -r rps p99 < <(run_case "$tls" "$conns" "$program")
      ratio=$(awk -v a="$rps" -v b="$brps" 'BEGIN {printf "%.2f", a / b}')
      printf '%-10s %-6s %12s %10s %12s %10s %8s\n' "$([[ $tls == 1 ]] && echo present || echo absent)" \
        "$conns" "$brps" "$bp99" "$rps" "$p99" "$ratio"
    done
  done
  exit 0
fi

printf '%-10s %-6s %12s %10s %8s\n' tls-state conns req/s p99 ratio
base=""
for tls in 0 1; do
  for conns in 4 64; do
    read -r rps p99 < <(run_case "$tls" "$conns" "$program")
    [[ -z $base ]] && base=$rps
    ratio=$(awk -v a="$rps" -v b="$base" 'BEGIN {printf "%.2f", a / b}')
    printf '%-10s %-6s %12s %10s %8s\n' "$([[ $tls == 1 ]] && echo present || echo absent)" \
      "$conns" "$rps" "$p99" "$ratio"
  done
done
