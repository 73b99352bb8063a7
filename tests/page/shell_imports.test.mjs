// The page's modules import one another without loops: no module reaches
// itself through its imports, and no folder of modules imports a folder that
// imports it back (what two sides share lives a floor below both). The
// entry (app.js) and the bridge sit at the root, outside every folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

function modules(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== 'vendor') out.push(...modules(path));
    } else if (name.endsWith('.js')) {
      out.push(path);
    }
  }
  return out;
}

const IMPORT = /(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|import\s*\(\s*['"]([^'"]+)['"]\s*\)|import\s+['"]([^'"]+)['"]/g;

// Module (relative to ui/) -> the modules it imports.
function importGraph() {
  const graph = new Map();
  for (const path of modules(ui)) {
    const deps = new Set();
    for (const match of readFileSync(path, 'utf8').matchAll(IMPORT)) {
      const target = match[1] ?? match[2] ?? match[3];
      if (target.startsWith('.')) deps.add(relative(ui, normalize(join(dirname(path), target))));
    }
    graph.set(relative(ui, path), deps);
  }
  return graph;
}

// The strongly connected sets of more than one node (Tarjan).
function loops(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!graph.has(w)) continue;
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const set = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      set.push(w);
    } while (w !== v);
    if (set.length > 1) found.push(set.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

test('no module imports itself through others', () => {
  assert.deepEqual(loops(importGraph()), []);
});

test('no folder imports a folder that imports it back', () => {
  const folders = new Map();
  for (const [from, deps] of importGraph()) {
    const a = dirname(from);
    if (a === '.') continue;
    if (!folders.has(a)) folders.set(a, new Set());
    for (const to of deps) {
      const b = dirname(to);
      if (b !== a && b !== '.') folders.get(a).add(b);
    }
  }
  for (const folder of folders.keys()) if (!folders.has(folder)) folders.set(folder, new Set());
  assert.deepEqual(loops(folders), []);
});
