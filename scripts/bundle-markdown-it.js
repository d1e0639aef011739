// Writes the browser file of the Markdown parser the overlay's page uses, from the system's
// node-markdown-it package: Debian ships it as CommonJS modules only, so the modules it loads are
// joined here into one script that defines `markdownit` for the page.
// Usage: node scripts/bundle-markdown-it.js <package folder> <output file>
'use strict';
const fs = require('fs');
const path = require('path');

const [packageDir, output] = process.argv.slice(2);
if (!packageDir || !output) {
  console.error('usage: bundle-markdown-it.js <package folder> <output file>');
  process.exit(2);
}
const entry = require.resolve(path.resolve(packageDir));
// The modules that making and running a parser really loads (some only when one is made), not
// every require a comment mentions.
require(entry)({ html: false, linkify: true }).parse('# a\n\n*b* [c](https://d.example/) `e`\n', {});
const loaded = Object.keys(require.cache).filter((file) => file !== __filename);

const ids = new Map(loaded.map((file, index) => [file, index]));
const parts = [];
for (const file of loaded) {
  const text = fs.readFileSync(file, 'utf8');
  const table = {};
  for (const match of text.matchAll(/require\(\s*(['"])([^'"]+)\1\s*\)/g)) {
    const request = match[2];
    let resolved;
    try {
      resolved = require.resolve(request, { paths: [path.dirname(file)] });
    } catch (error) {
      continue;  // an example in a comment; it is never called
    }
    if (ids.has(resolved)) table[request] = ids.get(resolved);
  }
  const body = file.endsWith('.json') ? 'module.exports = ' + text.trim() + ';' : text;
  parts.push('[function (module, exports, require) {\n' + body + '\n}, ' + JSON.stringify(table) + ']');
}
// Node's own punycode module is no file of the package. The page shows a link's address as the
// text the model wrote and never opens it, so host names are kept as written.
const bundle = `// Generated from node-markdown-it by scripts/bundle-markdown-it.js; not edited by hand.
(function () {
  'use strict';
  const modules = [
${parts.join(',\n')}
  ];
  const builtins = { punycode: { toASCII: (s) => s, toUnicode: (s) => s, encode: (s) => s, decode: (s) => s } };
  const cache = new Map();
  function load(id) {
    if (cache.has(id)) return cache.get(id).exports;
    const module = { exports: {} };
    cache.set(id, module);
    const [factory, table] = modules[id];
    factory(module, module.exports, (request) => {
      if (request in table) return load(table[request]);
      if (request in builtins) return builtins[request];
      throw new Error('not bundled: ' + request);
    });
    return module.exports;
  }
  globalThis.markdownit = load(${ids.get(entry)});
})();
`;
fs.mkdirSync(path.dirname(output), { recursive: true });
fs.writeFileSync(output, bundle);
