// Loaded before a page test file (node --import) by run_files.mjs: gives each
// test of the file the time limit in KESTRUM_PAGE_TEST_LIMIT_MS, so that a
// hung test fails with its own name. Node's --test-timeout would not do it: it
// limits the whole file, so a file of several slow but healthy tests on a
// loaded machine fails in whichever test runs when the sum passes the limit.
// A test that sets its own timeout keeps it.
import { createRequire, syncBuiltinESMExports } from 'node:module';

const limitMs = Number(process.env.KESTRUM_PAGE_TEST_LIMIT_MS);

if (limitMs > 0) {
  const nodeTest = createRequire(import.meta.url)('node:test');
  // test([name], [options], fn): the options gain the limit unless they set one.
  const limited = (define) => (...args) => {
    const at = typeof args[0] === 'string' ? 1 : 0;
    if (args[at] !== null && typeof args[at] === 'object') args[at] = { timeout: limitMs, ...args[at] };
    else args.splice(at, 0, { timeout: limitMs });
    return define(...args);
  };
  const test = limited(nodeTest.test);
  for (const variant of ['skip', 'todo', 'only']) test[variant] = limited(nodeTest.test[variant]);
  nodeTest.test = test;
  // The test files import { test } from 'node:test': their binding follows.
  syncBuiltinESMExports();
}
