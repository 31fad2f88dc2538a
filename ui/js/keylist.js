// Keyboard lists: a list marked data-keylist holds rows (role="option") that
// the arrow keys, Home and End move through. In a list also marked
// data-keylist-select the row reached becomes the selection (its click runs);
// Space selects in any list. Enter runs the action the list names
// (data-keylist="name": the enabled button data-act="name" of the main area),
// or, when there is no such button, the row's own click. One row of a list
// is in the Tab order (tabindex 0): the views give it to the selected row.

import { $ } from './dom.js';

function rowsOf(list) {
  return [...list.querySelectorAll('[role="option"]')];
}

function onKey(event) {
  const row = event.target.closest('[role="option"]');
  const list = row && row.closest('[data-keylist]');
  if (!list) return;
  const rows = rowsOf(list);
  const at = rows.indexOf(row);
  let next = null;
  switch (event.key) {
    case 'ArrowDown': next = rows[Math.min(at + 1, rows.length - 1)]; break;
    case 'ArrowUp': next = rows[Math.max(at - 1, 0)]; break;
    case 'Home': next = rows[0]; break;
    case 'End': next = rows[rows.length - 1]; break;
    case ' ':
      event.preventDefault();
      row.click();
      return;
    case 'Enter': {
      event.preventDefault();
      const name = list.getAttribute('data-keylist');
      const button = name ? $(`#main button[data-act="${name}"]`) : null;
      if (button) {
        if (!button.disabled) button.click();
      } else {
        row.click();
      }
      return;
    }
    default:
      return;
  }
  event.preventDefault();
  if (!next || next === row) return;
  for (const r of rows) r.setAttribute('tabindex', r === next ? '0' : '-1');
  next.focus();
  if (list.hasAttribute('data-keylist-select')) next.click();
}

// Listens for the keys of every keyboard list inside `root`.
export function keyboardLists(root) {
  root.addEventListener('keydown', onKey);
}
