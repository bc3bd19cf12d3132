// Replies rendered as Markdown, safely. markdown-it runs with raw HTML off, so whatever markup a
// reply holds comes out escaped, as text; DOMPurify then parses that output in an inert document,
// keeps only the elements and attributes listed here, and hands back nodes, which are inserted as
// nodes. Nothing from a reply is parsed as HTML into the page, and nothing in it can run.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';

// Images are off: the page may load nothing from elsewhere, and `![a](b)` then shows as text and
// a link.
const md = new MarkdownIt({ html: false, linkify: true, typographer: false }).disable('image');

const purify = DOMPurify(window);
const ALLOWED = {
  ALLOWED_TAGS: ['p', 'br', 'em', 'strong', 's', 'code', 'pre', 'ul', 'ol', 'li', 'a', 'blockquote',
    'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'table', 'thead', 'tbody', 'tr', 'th', 'td'],
  // No style: the page's policy admits no inline styles (table alignment is dropped).
  ALLOWED_ATTR: ['href', 'title', 'start', 'class'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
  RETURN_DOM_FRAGMENT: true,
};

const COPIED_FOR_MS = 1500;

// Puts `text` on the clipboard: the Clipboard API where the page may use it (a secure context),
// else the selection and the older copy command.
async function copyText(text, fallbackNode) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const range = document.createRange();
  range.selectNodeContents(fallbackNode);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  const ok = document.execCommand('copy');
  sel.removeAllRanges();
  if (!ok) throw new Error('copy refused');
}

function copyButton(code) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'copy';
  button.textContent = 'Copy';
  let timer = 0;
  button.addEventListener('click', async () => {
    clearTimeout(timer);
    try {
      await copyText(code.textContent, code);
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed: select the text';
    }
    timer = setTimeout(() => { button.textContent = 'Copy'; }, COPIED_FOR_MS);
  });
  return button;
}

// Fenced and indented code: a box with the language (from the fence's info string) and a copy
// button above the code. Links open in a new tab with no access back to this page.
function decorate(fragment) {
  for (const pre of fragment.querySelectorAll('pre')) {
    const code = pre.querySelector('code') || pre;
    const lang = [...code.classList].find((c) => c.startsWith('language-'));
    const head = document.createElement('div');
    head.className = 'code-head';
    const label = document.createElement('span');
    label.className = 'lang';
    label.textContent = lang ? lang.slice('language-'.length) : 'code';
    head.append(label, copyButton(code));
    const box = document.createElement('div');
    box.className = 'codeblock';
    pre.replaceWith(box);
    box.append(head, pre);
  }
  for (const a of fragment.querySelectorAll('a')) {
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
  return fragment;
}

// The nodes that show `text` as Markdown, ready to insert. A partial reply (an open code fence,
// half a list) renders as far as it goes.
export function renderMarkdown(text) {
  // The white space between top-level blocks is dropped: it shows nothing and only pads the text.
  return decorate(purify.sanitize(md.render(text).trim(), ALLOWED));
}
