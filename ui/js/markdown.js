// The model's Markdown as page elements. The parser (markdown-it, loaded as a plain script
// beside the modules) is asked only for its token stream, with raw HTML off; the tokens become a
// tree of a few known tags whose text is always text, never markup. Links are shown as their
// words followed by their address, and are not followed: the page opens nothing a model wrote.

// The block and inline tags an answer may hold; any other token keeps only its text.
const allowedTags = new Set([
  'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'hr', 'pre', 'code',
  'strong', 'em', 's', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'br',
]);

function element(tag, children = []) { return { tag, children }; }

function inlineNodes(tokens) {
  const root = element('span');
  const stack = [root];
  const top = () => stack[stack.length - 1];
  for (const token of tokens || []) {
    switch (token.type) {
      case 'text':
        top().children.push(token.content);
        break;
      case 'code_inline':
        top().children.push(element('code', [token.content]));
        break;
      case 'softbreak':
        top().children.push('\n');
        break;
      case 'hardbreak':
        top().children.push(element('br'));
        break;
      case 'image':
        top().children.push('[' + (token.content || 'image') + '] (' + (token.attrGet('src') || '') + ')');
        break;
      case 'link_open': {
        const link = element('span');
        link.className = 'link';
        link.href = token.attrGet('href') || '';
        top().children.push(link);
        stack.push(link);
        break;
      }
      case 'link_close': {
        const link = stack.length > 1 ? stack.pop() : null;
        if (link && link.href) {
          const address = element('span', [' (' + link.href + ')']);
          address.className = 'address';
          link.children.push(address);
        }
        if (link) delete link.href;
        break;
      }
      default:
        if (token.nesting === 1) {
          const node = element(allowedTags.has(token.tag) ? token.tag : 'span');
          top().children.push(node);
          stack.push(node);
        } else if (token.nesting === -1) {
          if (stack.length > 1) stack.pop();
        } else if (typeof token.content === 'string' && token.content) {
          top().children.push(token.content);
        }
    }
  }
  return root.children;
}

// The tree of `source` as parsed by `md` (a markdown-it instance): an array of nodes, each a
// string (text) or {tag, children, className?}. Pure, so that it can be checked without a page.
export function markdownTree(md, source) {
  const root = element('div');
  const stack = [root];
  const top = () => stack[stack.length - 1];
  for (const token of md.parse(String(source), {})) {
    if (token.type === 'inline') {
      top().children.push(...inlineNodes(token.children));
    } else if (token.type === 'fence' || token.type === 'code_block') {
      top().children.push(element('pre', [element('code', [token.content.replace(/\n$/, '')])]));
    } else if (token.type === 'hr') {
      top().children.push(element('hr'));
    } else if (token.nesting === 1) {
      // A tight list's paragraphs are hidden: their words sit in the item itself.
      if (token.hidden) { stack.push(top()); continue; }
      const node = element(allowedTags.has(token.tag) ? token.tag : 'div');
      const start = token.tag === 'ol' ? Number(token.attrGet('start')) : NaN;
      if (Number.isInteger(start) && start !== 1) node.start = start;
      top().children.push(node);
      stack.push(node);
    } else if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
    } else if (typeof token.content === 'string' && token.content) {
      top().children.push(token.content);
    }
  }
  return root.children;
}

// One parser for every answer: raw HTML is text, no typographic replacements, no links made
// from bare addresses (they stay the text they were).
let parser = null;
export function markdownParser(factory = globalThis.markdownit) {
  if (!parser && typeof factory === 'function') {
    parser = factory({ html: false, linkify: false, typographer: false });
  }
  return parser;
}

// The nodes as elements of `doc`, every text through `textOf` (the page makes bidirectional
// controls visible there).
export function treeElements(doc, nodes, textOf = String) {
  const fragment = doc.createDocumentFragment();
  for (const node of nodes) {
    if (typeof node === 'string') {
      fragment.appendChild(doc.createTextNode(textOf(node)));
      continue;
    }
    const item = doc.createElement(node.tag);
    if (node.className) item.className = node.className;
    if (node.start !== undefined) item.setAttribute('start', String(node.start));
    item.appendChild(treeElements(doc, node.children, textOf));
    fragment.appendChild(item);
  }
  return fragment;
}
