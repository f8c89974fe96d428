// Assembles the page the program serves from ui/: index.html with its stylesheet, the
// libraries it loads from node_modules and its ES modules all put inline, so the window
// reads nothing beside the program and the page is one file.
//
//   node ui/assemble.mjs OUT.html
//
// The modules (ui/js/*.js, entered at js/main.js) become one module script: each in the
// order a browser would evaluate them (its imports first), with its `import` lines taken out
// and `export` dropped from its declarations. That is the same program as the modules loaded
// one by one, provided the modules keep to what the checks below make sure of: every name
// imported is exported by the module named, no module assigns a name it imports, and no
// two modules declare the same top-level name (they share one scope once inline).
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = path.dirname(fileURLToPath(import.meta.url));

class PageError extends Error {}
const fail = (text) => { throw new PageError(text); };

// `import { a, b } from './x.js';` (one statement, possibly over several lines).
const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*'(\.\/[\w-]+\.js)';[ \t]*\n?/gm;
const EXPORT = /^export (?=(?:async )?function\b|const\b|let\b|class\b)/gm;
const DECLARED = /^(?:export )?(?:(?:async )?function\*?\s*([\w$]+)|class\s+([\w$]+)|(?:const|let)\s+([\w$]+))/gm;

function readModule(file) {
  let text;
  try { text = readFileSync(file, 'utf8'); } catch (_) { fail(rel(file) + ' is missing'); }
  const imports = [...text.matchAll(IMPORT)].map((m) => ({
    names: m[1].split(',').map((s) => s.trim()).filter(Boolean),
    file: path.resolve(path.dirname(file), m[2]),
  }));
  const exported = new Set([...text.matchAll(/^export (?:async )?(?:function\*?\s*|class\s+|(?:const|let)\s+)([\w$]+)/gm)].map((m) => m[1]));
  const declared = [...text.matchAll(DECLARED)].map((m) => m[1] || m[2] || m[3]);
  if (/^export\s*(?:\{|default\b|\*)/m.test(text)) fail(rel(file) + ': only `export` before a declaration is supported');
  if (/^import\b(?!\s*\{[^}]*\}\s*from\s*'\.\/[\w-]+\.js';)/m.test(text)) fail(rel(file) + ": write imports as import { a, b } from './x.js';");
  const body = text.replace(IMPORT, '').replace(EXPORT, '');
  return { file, imports, exported, declared, body };
}

// Names a file as ui/… for messages, whichever folder is being assembled.
let root = UI;
const rel = (file) => 'ui/' + path.relative(root, file);

// The modules in evaluation order: depth first from the entry, each after its imports.
function modulesFrom(entry) {
  const seen = new Map(), order = [];
  const visit = (file) => {
    if (seen.has(file)) return;
    const m = readModule(file);
    seen.set(file, m);
    for (const i of m.imports) visit(i.file);
    order.push(m);
  };
  visit(entry);
  const owner = new Map();
  for (const m of order) {
    for (const name of m.declared) {
      if (owner.has(name) && owner.get(name) !== m) fail(`${rel(m.file)} and ${rel(owner.get(name).file)} both declare ${name}`);
      owner.set(name, m);
    }
  }
  for (const m of order) {
    for (const i of m.imports) {
      const from = seen.get(i.file);
      for (const name of i.names) {
        if (!from.exported.has(name)) fail(`${rel(m.file)} imports ${name}, which ${rel(from.file)} does not export`);
        const assigned = new RegExp('(?:^|[^.\\w$])' + name.replace(/\$/g, '\\$') + '\\s*(?:[-+*/%&|^]?=(?![=>])|\\+\\+|--)', 'm');
        if (assigned.test(m.body)) fail(`${rel(m.file)} assigns ${name}, which it imports: only ${rel(from.file)} may`);
      }
    }
  }
  return order;
}

function inlineScript(code, what) {
  const lower = code.toLowerCase();
  if (lower.includes('</script') || lower.includes('<script')) fail(what + ' holds a script tag and cannot be put inline');
  return code;
}

export function assemble(ui = UI) {
  root = ui;
  let page = readFileSync(path.join(ui, 'index.html'), 'utf8');
  page = page.replace(/<link rel="stylesheet" href="([\w./-]+)">/g, (_, href) => {
    const css = readFileSync(path.join(ui, href), 'utf8');
    if (css.toLowerCase().includes('</style')) fail('ui/' + href + ' holds a closing style tag');
    return '<style>\n' + css + '</style>';
  });
  page = page.replace(/<script src="(node_modules\/[^"]+)"><\/script>/g, (_, src) => {
    let lib;
    try { lib = readFileSync(path.join(ui, src), 'utf8'); } catch (_) {
      fail('ui/' + src + ' is missing: run scripts/setup.sh (it runs npm install --prefix ui)');
    }
    // The source map is not shipped.
    lib = lib.replace(/\n\/\/# sourceMappingURL=[^\n]*\n?$/, '\n');
    return '<script>' + inlineScript(lib, 'ui/' + src) + '</script>';
  });
  page = page.replace(/<script type="module" src="([\w./-]+)"><\/script>/g, (_, src) => {
    const parts = modulesFrom(path.join(ui, src)).map((m) => '// ---- ' + path.relative(ui, m.file) + ' ----\n' + m.body.trim() + '\n');
    return '<script type="module">\n' + inlineScript(parts.join('\n'), 'ui/js') + '</script>';
  });
  if (/<script[^>]* src=|<link[^>]* rel="stylesheet"/.test(page)) fail('ui/index.html loads a file the assembly does not put inline');
  return page;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node ui/assemble.mjs OUT.html');
    process.exit(2);
  }
  try {
    writeFileSync(out, assemble());
  } catch (e) {
    if (!(e instanceof PageError)) throw e;
    console.error('assembling the page: ' + e.message);
    process.exit(1);
  }
}
