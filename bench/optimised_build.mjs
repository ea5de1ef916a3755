// The build the component benchmarks run: optimised, without a build type and without
// sanitizers, with the test keys the stand-in catalog's fixtures sign with (a release build
// refuses them) and without the test hooks. `given` (a build folder named on the command
// line) is taken as it is; else build/bench-download is configured and `targets` built.
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';

export function optimisedBuild(given, targets) {
  if (given) return resolve(given);
  const top = new URL('..', import.meta.url).pathname;
  const buildDir = join(top, 'build/bench-download');
  execFileSync('cmake', ['-S', top, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=',
    '-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG -Wno-error=maybe-uninitialized', '-DKORVEL_TESTS=ON',
    '-DKORVEL_TEST_HOOKS=OFF', '-DKORVEL_BENCH=ON'], { stdio: 'ignore' });
  execFileSync('ninja', ['-C', buildDir, '-j3', ...targets], { stdio: 'inherit' });
  return buildDir;
}
