// The page's assembly (ui/assemble.mjs) puts everything inline in evaluation order, and
// stops on modules that would not run the same once they share one scope.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, cpSync, symlinkSync, readFileSync, writeFileSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assemble } from '../../ui/assemble.mjs';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// A copy of ui/ with `change` applied to it.
function withCopy(change, body) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kelvo-ui-'));
  try {
    for (const f of ['index.html', 'style.css', 'js']) cpSync(path.join(UI, f), path.join(dir, f), { recursive: true });
    symlinkSync(path.join(UI, 'node_modules'), path.join(dir, 'node_modules'));
    change(dir);
    return body(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const edit = (dir, file, from, to) => {
  const p = path.join(dir, 'js', file);
  const text = readFileSync(p, 'utf8');
  assert.ok(text.includes(from), file + ' no longer holds ' + from);
  writeFileSync(p, text.replace(from, to));
};

test('the served page holds the stylesheet and every module, each after what it imports', () => {
  const page = assemble();
  assert.ok(page.includes('<style>\n' + readFileSync(path.join(UI, 'style.css'), 'utf8') + '</style>'));
  assert.doesNotMatch(page, /<script[^>]* src=|rel="stylesheet"|^import |^export /m);
  const order = [...page.matchAll(/^\/\/ ---- js\/([\w-]+)\.js ----$/gm)].map((m) => m[1]);
  assert.equal(order[0], 'bridge', 'the module that imports nothing comes first');
  assert.equal(order.at(-1), 'main', 'the entry comes last');
  assert.equal(new Set(order).size, order.length);
  assert.ok(order.includes('stream') && order.includes('cards') && order.includes('servers'));
});

test('modules that would not run the same inline are refused with the reason', () => {
  const cases = [
    { what: 'an import of a name not exported',
      change: (d) => edit(d, 'rail.js', "import { $, S, call, el, str } from './bridge.js';", "import { $, S, call, el, str, nothing } from './bridge.js';"),
      error: /ui\/js\/rail\.js imports nothing, which ui\/js\/bridge\.js does not export/ },
    { what: 'an assignment to an imported name',
      change: (d) => appendFileSync(path.join(d, 'js', 'cards.js'), '\nexport function moveCol() { col = null; }\n'),
      error: /ui\/js\/cards\.js assigns col, which it imports: only ui\/js\/stream\.js may/ },
    { what: 'one top-level name declared twice',
      change: (d) => appendFileSync(path.join(d, 'js', 'rail.js'), '\nconst S = 1;\n'),
      error: /ui\/js\/rail\.js and ui\/js\/bridge\.js both declare S|ui\/js\/bridge\.js and ui\/js\/rail\.js both declare S/ },
    { what: 'an import in another form',
      change: (d) => appendFileSync(path.join(d, 'js', 'rail.js'), "\nimport * as all from './bridge.js';\n"),
      error: /ui\/js\/rail\.js: write imports as/ },
    { what: 'a module that is missing',
      change: (d) => edit(d, 'main.js', "from './bridge.js';", "from './bridges.js';"),
      error: /ui\/js\/bridges\.js is missing/ },
  ];
  for (const c of cases) withCopy(c.change, (dir) => assert.throws(() => assemble(dir), c.error, c.what));
});
