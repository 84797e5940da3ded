// Small helpers for the page's document: queries, building an element, disabling a set of controls.

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => [...document.querySelectorAll(selector)];

export function element(tag, properties = {}, attributes = {}) {
  const node = document.createElement(tag);
  Object.assign(node, properties);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

export function setDisabled(nodes, disabled) {
  for (const node of nodes) if (node) node.disabled = disabled;
}
