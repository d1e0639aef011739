// The overlay's pure pieces under Node's own test runner: the Markdown tree, the tool lines'
// wording and the progress words. The parser is the system's node-markdown-it, once as Node
// loads it and once as the browser file the build compiled in (MARKDOWN_IT_BUNDLE).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

import { markdownTree } from '../../ui/js/markdown.js';
import { toolLine, previewField, sizeText, fullControlNote } from '../../ui/js/tool_lines.js';
import { errorText } from '../../ui/js/invoke.js';
import { progressWords } from '../../ui/js/progress_words.js';

const require = createRequire(import.meta.url);
const nodeParser = require('/usr/share/nodejs/markdown-it')({ html: false, linkify: false, typographer: false });

// Every tag of the tree, depth first, and all of its text.
function tags(nodes, into = []) {
  for (const node of nodes) if (typeof node !== 'string') { into.push(node.tag); tags(node.children, into); }
  return into;
}
function textOf(nodes) {
  return nodes.map((node) => (typeof node === 'string' ? node : textOf(node.children))).join('');
}

test('markdown becomes headings, lists, emphasis, code, tables and links with their address', () => {
  const source = '# Plan\n\n1. **first** and *second*\n2. `x = 1`\n\n```\nline <b>one</b>\n```\n\n' +
    '| a | b |\n|---|---|\n| 1 | 2 |\n\nSee [the notes](https://example.test/n).';
  const tree = markdownTree(nodeParser, source);
  assert.deepEqual(tree.map((node) => node.tag), ['h1', 'ol', 'pre', 'table', 'p']);
  assert.deepEqual(tags(tree[1].children), ['li', 'strong', 'em', 'li', 'code']);
  assert.deepEqual(tree[2], { tag: 'pre', children: [{ tag: 'code', children: ['line <b>one</b>'] }] });
  assert.deepEqual(tags([tree[3]]), ['table', 'thead', 'tr', 'th', 'th', 'tbody', 'tr', 'td', 'td']);
  assert.equal(textOf([tree[4]]), 'See the notes (https://example.test/n).');
});

test('markup in an answer stays text and only known tags are made', () => {
  const cases = [
    '<script>alert(1)</script>',
    'Hi <img src=x onerror=alert(1)> there',
    '<div onclick="x()">\n\nblock\n\n</div>',
    '[click](javascript:alert(1))',
    '![pic](https://example.test/p.png)',
  ];
  const allowed = new Set(['p', 'span', 'code', 'pre', 'strong', 'em']);
  for (const source of cases) {
    const tree = markdownTree(nodeParser, source);
    for (const tag of tags(tree)) assert.ok(allowed.has(tag), source + ' made <' + tag + '>');
  }
  assert.equal(textOf(markdownTree(nodeParser, cases[0])), '<script>alert(1)</script>');
  // A link whose address the parser refuses is shown as its written text.
  assert.equal(textOf(markdownTree(nodeParser, cases[3])), '[click](javascript:alert(1))');
  assert.equal(textOf(markdownTree(nodeParser, cases[4])), '[pic] (https://example.test/p.png)');
});

test('the compiled-in browser file parses as the package does', { skip: !process.env.MARKDOWN_IT_BUNDLE }, () => {
  const context = vm.createContext({});
  vm.runInContext('globalThis = this;\n' + readFileSync(process.env.MARKDOWN_IT_BUNDLE, 'utf8'), context);
  assert.equal(typeof context.markdownit, 'function');
  const bundled = context.markdownit({ html: false, linkify: false, typographer: false });
  const source = '## T\n\n- a **b**\n- [c](https://d.test/)\n\n> q\n\n    code\n';
  assert.deepEqual(JSON.parse(JSON.stringify(markdownTree(bundled, source))), markdownTree(nodeParser, source));
});

const fullControlOff = 'Full computer control is disabled. Re-enable the installed operator mandate to run effects.';

test('tool lines say what was done, to what, and why a call was refused', () => {
  const write = '{"path":"~/Documents/list.txt","content":"' + 'x'.repeat(390) + '…';
  const cases = [
    [{ tool: 'files.write', status: 'completed', argsPreview: write, outputPreview: '{"bytes":1229,"created":true}' },
      'Wrote Documents/list.txt (1.2 KiB)', 'done'],
    [{ tool: 'files.read', status: 'failed', argsPreview: '{"path":"/home/ana/notes/a.md"}', error: 'No such file' },
      'Could not read notes/a.md: No such file', 'failed'],
    [{ tool: 'files.read', status: 'rejected', argsPreview: '{"path":"~/.ssh/id_rsa"}', error: 'outside the folders' },
      'Refused: read .ssh/id_rsa: outside the folders', 'refused'],
    [{ tool: 'files.write', status: 'denied', argsPreview: '{"path":"a.txt"}', error: 'Full control is off' },
      'Refused: write a.txt: Full control is off', 'refused'],
    [{ tool: 'files.deletePermanent', status: 'denied', argsPreview: '{"path":"~/old"}' },
      'Not done, as you decided: delete for good old', 'denied'],
    [{ tool: 'files.deletePermanent', status: 'awaiting_approval', argsPreview: '{"path":"~/old"}' },
      'Waiting for your approval to delete for good old', 'waiting'],
    [{ tool: 'files.move', status: 'running', argsPreview: '{"from":"~/a","to":"~/b"}' }, 'Moving a to b…', 'running'],
    [{ tool: 'some.newTool', status: 'completed', argsPreview: '{}' }, 'Did a step', 'done'],
    [{ tool: 'files.write', status: 'needs_setup', argsPreview: '{"path":"~/a.txt"}', error: fullControlOff },
      'Not done: write a.txt. Full control is off: turn it on in Settings \u25b8 Full control',
      'refused'],
    [{ tool: 'files.write', status: 'needs_setup', argsPreview: '{"path":"~/a.txt"}', error: 'no display' },
      'Refused: write a.txt: no display', 'refused'],
  ];
  for (const [step, text, kind] of cases) assert.deepEqual(toolLine(step), { text, kind }, step.tool + ' ' + step.status);
});

test('only a turn with a call refused for full control being off gets the note on turning it on', () => {
  const refused = { tool: 'shell.run', status: 'needs_setup', error: fullControlOff };
  const narrower = { ...refused, error: 'The standing operator grant does not include routine local work.' };
  assert.match(fullControlNote([{ tool: 'files.read', status: 'completed' }, refused]), /Settings .* Full control/);
  assert.match(fullControlNote([narrower]), /^Full control is off/);
  for (const steps of [[], undefined, [{ ...refused, status: 'failed' }], [{ ...refused, error: fullControlOff + ' ' }]])
    assert.equal(fullControlNote(steps), '', JSON.stringify(steps));
});

test('a refusal reads in the owner\'s words when the back end gives them', () => {
  const owner = 'the account service refused your access token.';
  assert.equal(errorText({ kind: 'authority_authority_rejected', message: 'Native tenant authority verification failed.',
    debug: { accountCause: 'token_refused', ownerText: owner } }), owner);
  assert.equal(errorText({ kind: 'x', message: 'plain', debug: { ownerText: 7 } }), 'plain');
  assert.equal(errorText('text'), 'text');
});

test('previews cut at their bound still give their members, and sizes read as an owner reads them', () => {
  assert.equal(previewField('{"path":"a \\"q\\".txt","content":"abc', 'path'), 'a "q".txt');
  assert.equal(previewField('{"bytes":12,"path":"x"', 'bytes'), 12);
  assert.equal(previewField('not json', 'path'), undefined);
  assert.deepEqual([0, 1, 1023, 1024, 1536, 10 * 1024 * 1024, -1].map(sizeText),
    ['0 bytes', '1 byte', '1023 bytes', '1 KiB', '1.5 KiB', '10 MiB', '']);
});

test('progress words name what the owner waits for, never the engine phase', () => {
  const writing = { tool: 'files.write', status: 'running', argsPreview: '{"path":"~/Documents/list.txt"}' };
  const cases = [
    [null, 'Thinking…'],
    [{ phase: 'planning', steps: [] }, 'Thinking…'],
    [{ phase: 'executing', steps: [writing] }, 'Writing Documents/list.txt…'],
    [{ phase: 'awaiting_approval', steps: [{ ...writing, status: 'awaiting_approval' }] }, 'Waiting for your approval'],
    [{ phase: 'reflecting', steps: [] }, 'Checking the result…'],
    [{ phase: 'answering', steps: [] }, 'Writing the answer…'],
  ];
  for (const [progress, words] of cases) assert.equal(progressWords(progress), words);
});
