#!/usr/bin/env bash
# Requests per second and p99 latency of GET /health on loopback with wrk (64 connections,
# BENCH_SECONDS each, default 5), on an idle server and then while 32 clients submit chat jobs
# through POST /api/v1/jobs as fast as their answers come (each answer waits for the write of
# jobs.json that holds the job). The data directory holds a client key, an administrator key,
# the stand-in model on the stand-in engine and a jobs.json of 10,000 finished jobs, so each
# of those writes is of an 8 MB table; the queue limits are raised to their highest so that
# submissions are admitted rather than refused. Builds the release server and the stand-in
# engine first; the e2e helpers (tests/e2e/lib) make the data directory. Not a test: prints a
# table, the ratio of the loaded row against the idle one, and the admissions per second of
# the submitting clients. With BASELINE_PROGRAM set to another build of the server (say of an
# older commit), each case runs on both, one after the other, and the ratio is this build's
# requests per second over the baseline's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${BENCH_SECONDS:-5}
clients=32
finished_jobs=10000

cmake -S . -B build/local -G Ninja -DCMAKE_BUILD_TYPE= \
  "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized" -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >/dev/null
cmake --build build/local --parallel 4 --target korvel-ai-server standin_llama_server >/dev/null
program=build/local/ai-server/korvel-ai-server
# The helpers install this build's stand-in engine.
export KORVEL_BUILD_DIR=$top/build/local BENCH_TOP=$top

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# What the shell cannot do well: the data directory, the settings change and the submitting
# clients, in Node with the e2e helpers.
read -r -d '' helper <<'EOF' || true
const lib = `${process.env.BENCH_TOP}/tests/e2e/lib`;
const { Agent, request } = await import('node:http');
const [mode, ...args] = process.argv.slice(1);

function call(agent, port, method, path, key, body) {
  const text = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve) => {
    const start = performance.now();
    const req = request(
      { host: '127.0.0.1', port, method, path, agent, headers: {
        authorization: `Bearer ${key}`,
        ...(text === undefined ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }),
      } },
      (res) => {
        let data = '';
        res.on('data', (d) => (data += d));
        res.on('end', () => resolve({ status: res.statusCode, body: data, ms: performance.now() - start }));
      },
    );
    req.on('error', (e) => resolve({ status: e.code ?? 'error', body: '', ms: performance.now() - start }));
    req.end(text);
  });
}

if (mode === 'prepare') {
  // A data directory with the keys, the model, and `count` jobs finished an hour ago.
  const { securedDataDir, token } = await import(`${lib}/security.js`);
  const { installModel } = await import(`${lib}/installed.js`);
  const { writeFinishedJobs } = await import(`${lib}/inference.js`);
  const { keepDir } = await import(`${lib}/server.js`);
  const key = token();
  const admin = token();
  const dir = securedDataDir([{ key, scopes: ['inference'] }, { key: admin, scopes: ['admin'] }]);
  const profile = { revision: 1, engine: 'standin-engine', backend: 'cpu', device: null, gpu_layers: 0, context: 4096, threads: 1, batch: 512 };
  installModel(dir, { profile });
  writeFinishedJobs(dir, Number(args[0]), () => ({ model: 'standin-model', engine: 'standin-engine' }));
  // The server gets the folder after this helper ends; run_case removes it.
  keepDir(dir);
  console.log(dir, key, admin);
} else if (mode === 'settings') {
  // The queue limits at their highest.
  const [port, admin] = args;
  const agent = new Agent();
  const read = await call(agent, port, 'GET', '/api/v1/settings', admin);
  const change = { ...JSON.parse(read.body), max_queue: 4096, max_per_client: 4096 };
  const saved = await call(agent, port, 'PUT', '/api/v1/settings', admin, change);
  if (saved.status !== 200) throw new Error(`settings answered ${saved.status}: ${saved.body}`);
} else if (mode === 'load') {
  // Submitters on connections of their own until SIGTERM; the answers that end after the
  // warm-up (the engine's start) are counted: "admitted/s median-ms p99-ms tally".
  const [port, key, count, warmMs] = args;
  const started = performance.now();
  const counted = new Map();
  const times = [];
  let stopping = false;
  const body = { request: { model: 'standin-model', messages: [{ role: 'user', content: 'Hello' }], max_tokens: 4 } };
  const worker = async () => {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    while (!stopping) {
      const answer = await call(agent, port, 'POST', '/api/v1/jobs', key, body);
      if (performance.now() - started < Number(warmMs) || stopping) continue;
      counted.set(answer.status, (counted.get(answer.status) ?? 0) + 1);
      times.push(answer.ms);
    }
  };
  Array.from({ length: Number(count) }, worker);
  process.on('SIGTERM', () => {
    stopping = true;
    const window = (performance.now() - started - Number(warmMs)) / 1000;
    times.sort((a, b) => a - b);
    const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(times.length * q))] : 0).toFixed(1);
    const tally = [...counted].map(([s, n]) => `${s}x${n}`).join(',') || 'none';
    console.log(((counted.get(202) ?? 0) / window).toFixed(0), at(0.5), at(0.99), tally);
    process.exit(0);
  });
}
EOF
node_helper() { node --input-type=module -e "$helper" -- "$@"; }

run_case() {  # $1 submissions meanwhile (0/1), $2 program
  local dir key admin port pid submitter out rps p99 figures="- - - -"
  read -r dir key admin < <(node_helper prepare "$finished_jobs")
  port=$(free_port)
  "$2" --data-dir "$dir" --port "$port" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q SERVER_READY "$dir/out" 2>/dev/null && break; sleep 0.05; done
  node_helper settings "$port" "$admin"
  if [[ $1 == 1 ]]; then
    node --input-type=module -e "$helper" -- load "$port" "$key" "$clients" 1000 >"$dir/load" &
    submitter=$!
    sleep 1
  fi
  out=$(wrk -t 4 -c 64 -d "${seconds}s" --latency -H 'Host: localhost' "http://127.0.0.1:$port/health")
  if [[ $1 == 1 ]]; then
    kill -TERM "$submitter"; wait "$submitter" || true
    figures=$(cat "$dir/load")
  fi
  kill -TERM "$pid"; wait "$pid" || true
  rm -rf "$dir"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99 $figures"
}

phase_name() { [[ $1 == 1 ]] && echo submitting || echo idle; }

if [[ -n ${BASELINE_PROGRAM:-} ]]; then
  printf '%-11s %12s %10s %12s %10s %8s %14s %14s\n' phase base-req/s base-p99 req/s p99 ratio \
    base-admits/s admits/s
  for load in 0 1; do
    read -r brps bp99 badmits _ < <(run_case "$load" "$BASELINE_PROGRAM")
    read -r rps p99 admits _ < <(run_case "$load" "$program")
    ratio=$(awk -v a="$rps" -v b="$brps" 'BEGIN {printf "%.2f", a / b}')
    printf '%-11s %12s %10s %12s %10s %8s %14s %14s\n' "$(phase_name "$load")" "$brps" "$bp99" \
      "$rps" "$p99" "$ratio" "$badmits" "$admits"
  done
  exit 0
fi

printf '%-11s %12s %10s %8s %10s %22s  %s\n' phase req/s p99 ratio admits/s 'admission median/p99' answers
base=""
for load in 0 1; do
  read -r rps p99 admits median tail tally < <(run_case "$load" "$program")
  [[ -z $base ]] && base=$rps
  ratio=$(awk -v a="$rps" -v b="$base" 'BEGIN {printf "%.2f", a / b}')
  latency=$([[ $median == - ]] && echo - || echo "${median}/${tail} ms")
  printf '%-11s %12s %10s %8s %10s %22s  %s\n' "$(phase_name "$load")" "$rps" "$p99" "$ratio" \
    "$admits" "$latency" "$tally"
done
