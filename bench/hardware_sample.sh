#!/usr/bin/env bash
# What the hardware sampling costs: the time of one hardware sample (hardware_sample_bench:
# this machine, the fixture machines, a machine at the bounds of the /proc scan, with ratios
# to this machine), then the idle server's processor use over BENCH_IDLE_SECONDS (default
# 60) from utime+stime in /proc/<pid>/stat, while its sampler takes a sample every 5 s.
# Builds the release programs first. Not a test: prints figures. Run as root for the render
# nodes of the fixtures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${BENCH_IDLE_SECONDS:-60}

cmake -S . -B build/local -G Ninja -DCMAKE_BUILD_TYPE= \
  "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized" -DKORVEL_TESTS=OFF \
  -DKORVEL_BENCH=ON >/dev/null
cmake --build build/local --target hardware_sample_bench korvel-ai-server >/dev/null

build/local/bench/hardware_sample_bench --benchmark_min_time=0.5

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

dir=$(mktemp -d)
port=$(free_port)
build/local/ai-server/korvel-ai-server --data-dir "$dir" --port "$port" >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q SERVER_READY "$dir/out" 2>/dev/null && break; sleep 0.05; done
hz=$(getconf CLK_TCK)
before=$(ticks "$pid")
sleep "$seconds"
after=$(ticks "$pid")
kill -TERM "$pid"; wait "$pid" || true
rm -rf "$dir"
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "\nidle server over %d s: %d ticks (%.2f s of processor time), %.3f %% of one core\n",
    s, t, t / hz, 100 * t / hz / s }'
