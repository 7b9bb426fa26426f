// Coach replies are Markdown. The model's text is never trusted as HTML:
// marked turns it into HTML and DOMPurify strips everything that could run
// (scripts, event attributes, javascript: URLs) before it reaches the page.
import { marked } from '/static/vendor/marked.esm.js';
import DOMPurify from '/static/vendor/purify.es.mjs';

marked.setOptions({ gfm: true, breaks: true });

// Links in a reply open outside the app instead of replacing the page.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

const PURIFY = {
  USE_PROFILE: { html: true },
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'img'],
  RETURN_DOM_FRAGMENT: true,
};

export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ''), { async: false });
  return DOMPurify.sanitize(html, PURIFY);
}
