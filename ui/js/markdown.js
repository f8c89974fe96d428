// Markdown: the one door from answer text to markup (markdown-it, loaded before the page's
// modules, with raw HTML, pictures and non-http(s) links off).

/* ---------- Markdown ---------- */

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
const esc = (s) => s.replace(/[&<>"]/g, (c) => ESC[c]);
// Answers are Markdown as models write it (tables, ordered and nested lists, fences), drawn by
// markdown-it with raw HTML off, pictures off and links only to http(s) addresses.
const md = makeMarkdown();

function makeMarkdown() {
  if (typeof window.markdownit !== 'function') return null;
  const m = window.markdownit({ html: false, linkify: true, breaks: true, typographer: false });
  m.linkify.set({ fuzzyLink: false, fuzzyEmail: false, fuzzyIP: false });
  m.validateLink = (url) => /^https?:\/\//i.test(url.trim());
  // A picture in an answer would make the window fetch an address the model chose.
  m.disable('image');
  const r = m.renderer.rules;
  r.link_open = (tokens, i, opts, env, self) => {
    tokens[i].attrSet('target', '_blank');
    tokens[i].attrSet('rel', 'noopener noreferrer');
    return self.renderToken(tokens, i, opts);
  };
  // Headings of any level stay small inside a chat bubble.
  r.heading_open = () => '<h4>';
  r.heading_close = () => '</h4>\n';
  // A fence keeps its language for the block's label; the code itself is only text.
  r.fence = (tokens, i) => {
    const lang = tokens[i].info.trim().split(/\s+/)[0];
    return '<pre' + (lang ? ' data-lang="' + m.utils.escapeHtml(lang) + '"' : '') + '><code>' +
      m.utils.escapeHtml(tokens[i].content.replace(/\n$/, '')) + '</code></pre>\n';
  };
  return m;
}

// The line breaks the renderer puts between tags would each be a text node of their own, a
// third of an answer's nodes; they show nothing (text inside a code block has every '<' and
// '>' escaped, so a break between two tags is always markup's own) and are left out.
const BETWEEN_TAGS = />\n+(?=<)/g;

export function renderMarkdown(src) {
  const text = String(src);
  // Without the library (a page opened before the set-up ran) the answer is still shown, as text.
  if (!md) return text.trim() ? '<p>' + esc(text) + '</p>' : '';
  // Blocks follow each other with nothing between them, so rendered pieces join the same way.
  return md.render(text).replace(BETWEEN_TAGS, '>').replace(/\n$/, '');
}

// The renderer is the page's one door from answer text to markup; tests and the benchmark check it directly.
Object.defineProperty(window, 'KelvoMarkdown', { value: Object.freeze({ render: renderMarkdown }) });
