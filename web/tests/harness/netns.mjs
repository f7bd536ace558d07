// A loopback-only network namespace of the test's own, so that a server
// bound to 0.0.0.0 and the browser beside it see no network but lo.
// Making one needs root; under CI=true its absence is a failure, not a skip.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';

const IP = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip'].find((p) => fs.existsSync(p));

export const namespaceRequired = () => process.env.CI === 'true';

// Why no namespace can be made here, or false.
export function namespaceMissing() {
  if (!IP) return 'no ip command (iproute2)';
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  return false;
}

// The skip value of tests that need a namespace: the reason, except under CI.
export function namespaceSkip() {
  return namespaceRequired() ? false : namespaceMissing();
}

export function makeNamespace() {
  const why = namespaceMissing();
  if (why) throw new Error(why);
  const name = `korvan-test-${process.pid}-${crypto.randomBytes(3).toString('hex')}`;
  execFileSync(IP, ['netns', 'add', name]);
  try {
    execFileSync(IP, ['-n', name, 'link', 'set', 'lo', 'up']);
  } catch (e) {
    execFileSync(IP, ['netns', 'delete', name]);
    throw e;
  }
  return {
    name,
    // The command line that runs a program inside.
    prefix: [IP, 'netns', 'exec', name],
    remove() {
      try {
        execFileSync(IP, ['netns', 'delete', name]);
      } catch {
        // already gone
      }
    },
  };
}
