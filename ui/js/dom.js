// Document helpers: element lookup and an in-place update of a part of the
// page from new markup.
//
// Views describe themselves as markup; patch() turns the live elements into
// that markup while keeping every element that is still wanted. An element
// kept is never rebuilt, so a field keeps what a person typed (its value,
// focus, caret and scroll position): markup only sets a field's default,
// and the browser keeps the typed value over a changed default. A form shows
// the new defaults again only when the page resets it (after a save).

export function $(selector, root) {
  return (root || document).querySelector(selector);
}

// What makes two elements the same element across updates: tag and id, and
// for fields also name and type.
function key(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return '#' + node.nodeType;
  let k = node.nodeName + '#' + node.id;
  if (node.nodeName === 'INPUT' || node.nodeName === 'TEXTAREA' || node.nodeName === 'SELECT') {
    k += '|' + node.getAttribute('name') + '|' + node.getAttribute('type');
  }
  return k;
}

// Whether `node` carries an identity of its own (an id or a field name), so
// that it is looked for further along instead of being rebuilt.
function named(node) {
  return node.nodeType === Node.ELEMENT_NODE && (node.id !== '' || node.hasAttribute('name'));
}

// Whether the attribute `name` of `live` is the person's to set: a disclosure
// (<details>) stays open or closed as they left it, as a field keeps what
// they typed; its markup only sets how it first shows.
function persons(live, name) {
  return name === 'open' && live.nodeName === 'DETAILS';
}

function patchAttributes(live, wanted) {
  for (const { name, value } of [...wanted.attributes]) {
    if (live.getAttribute(name) !== value && !persons(live, name)) live.setAttribute(name, value);
  }
  for (const { name } of [...live.attributes]) {
    if (!wanted.hasAttribute(name) && !persons(live, name)) live.removeAttribute(name);
  }
}

function patchNode(live, wanted) {
  if (live.nodeType !== Node.ELEMENT_NODE) {
    if (live.nodeValue !== wanted.nodeValue) live.nodeValue = wanted.nodeValue;
    return;
  }
  patchAttributes(live, wanted);
  // A script draws into an element marked data-own-children (a chart): its
  // children are the script's, not the markup's.
  if (!live.hasAttribute('data-own-children')) patchChildren(live, wanted);
  // A picker outside a form mirrors the page's state, not a draft: it shows
  // the option the markup selects.
  if (live.nodeName === 'SELECT' && !live.closest('form')) {
    const chosen = wanted.querySelector('option[selected]') || wanted.querySelector('option');
    if (chosen && live.value !== chosen.value) live.value = chosen.value;
  }
}

// Makes the children of `live` those of `wanted` (a detached tree, whose
// nodes may be moved into `live`).
export function patchChildren(live, wanted) {
  let current = live.firstChild;
  for (const node of [...wanted.childNodes]) {
    let match = null;
    if (current && key(current) === key(node)) {
      match = current;
    } else if (named(node)) {
      for (let later = current; later; later = later.nextSibling) {
        if (key(later) === key(node)) {
          match = later;
          break;
        }
      }
      // What stands before the match is no longer wanted there.
      while (match && current !== match) {
        const next = current.nextSibling;
        live.removeChild(current);
        current = next;
      }
    }
    if (match) {
      patchNode(match, node);
      current = match.nextSibling;
    } else {
      live.insertBefore(node, current);
    }
  }
  while (current) {
    const next = current.nextSibling;
    live.removeChild(current);
    current = next;
  }
}

// Parses markup into a detached fragment.
export function fragment(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

// Updates the children of `root` to the markup `html` in place.
export function patch(root, html) {
  patchChildren(root, fragment(html));
}

// Replaces the children of `root` with the markup `html`.
export function replace(root, html) {
  root.replaceChildren(fragment(html));
}
