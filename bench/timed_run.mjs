// Runs a benchmarked program as the component and staging benchmarks do: inside the
// stand-in's hosts namespace (`wrap` and `env` from the stand-in's serverOptions), under GNU
// time, after a sync so nothing of the run before is still being written back.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

// run(argv) gives { seconds, rssMiB (peak resident memory), stdout }; throws when it fails.
export function timedRunner({ wrap, env, rssFile }) {
  return (argv) => {
    execFileSync('sync');
    const began = process.hrtime.bigint();
    const done = spawnSync(wrap()[0], [...wrap().slice(1), '/usr/bin/time', '-f', '%M', '-o', rssFile, ...argv],
      { env, encoding: 'utf8' });
    const seconds = Number(process.hrtime.bigint() - began) / 1e9;
    if (done.status !== 0) throw new Error(`${argv[0]} failed: ${done.stdout}${done.stderr}`);
    return { seconds, rssMiB: Number(readFileSync(rssFile, 'utf8').trim().split('\n').at(-1)) / 1024, stdout: done.stdout };
  };
}
