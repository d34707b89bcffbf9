"use strict";
// The browser side of TavoModMenu (menu.luau): the game posts the page to
// show as {action: "tavo-mod-menu:show", ...} and every choice goes back
// through the "mod-menu-action" callback with the revision it was made on.

// The game answers a page's callback as a POST to the page's own origin.
function callback(name, data) {
  return fetch(name, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) })
    .then((reply) => reply.json());
}

const menu = document.getElementById("menu");
const screenLine = document.getElementById("menu-screen");
const titleLine = document.getElementById("menu-title");
const descriptionLine = document.getElementById("menu-description");
const rowList = document.getElementById("menu-rows");
const noteLine = document.getElementById("menu-note");
const keysLine = document.getElementById("menu-keys");

const SELECTABLE = new Set(["button", "toggle", "choice", "submenu", "slider", "text"]);
let shown = null;
let cursor = 0;

function showNote(text) {
  noteLine.textContent = text || "";
  noteLine.hidden = !text;
}

function send(action, id, value) {
  if (!shown) return;
  const request = { action, id: id ?? "", revision: shown.revision };
  if (value !== undefined) request.value = value;
  callback("mod-menu-action", request)
    .then((answer) => {
      if (answer && answer.ok === false) showNote(String(answer.error || "That action was declined."));
    })
    .catch(() => showNote("Could not reach the resource."));
}

function selectable(row) {
  return row && SELECTABLE.has(row.kind) && !row.disabled;
}

function valueText(row) {
  switch (row.kind) {
    case "toggle": return row.value ? "On" : "Off";
    case "choice": {
      const option = (row.options || []).find((o) => o.id === row.value);
      return option ? option.label : "";
    }
    case "slider": return String(row.value);
    case "info": return row.value === undefined ? "" : String(row.value);
    case "submenu": return "›";
    default: return row.actionLabel || "";
  }
}

function stepChoice(row, step) {
  const options = row.options || [];
  const at = options.findIndex((o) => o.id === row.value);
  const next = options[(at + step + options.length) % options.length];
  if (next) send("select", row.id, next.id);
}

function stepSlider(row, step) {
  const value = Math.min(row.max, Math.max(row.min, Number(row.value) + step * row.step));
  send("select", row.id, value);
}

function activate(row) {
  if (!selectable(row)) return;
  if (row.kind === "toggle") send("select", row.id, !row.value);
  else if (row.kind === "choice") stepChoice(row, 1);
  else if (row.kind === "slider") stepSlider(row, 1);
  else if (row.kind === "text") {
    const field = rowList.querySelector(`[data-id="${CSS.escape(row.id)}"] input`);
    send("select", row.id, field ? field.value : "");
  } else send("select", row.id);
}

function drawRow(row, index) {
  const li = document.createElement("li");
  li.className = `row ${row.kind}` + (row.disabled ? " disabled" : "") + (index === cursor ? " current" : "");
  li.dataset.id = row.id;
  const label = document.createElement("span");
  label.className = "label";
  label.textContent = row.label;
  if (row.detail) {
    const detail = document.createElement("span");
    detail.className = "detail";
    detail.textContent = row.detail;
    label.append(detail);
  }
  li.append(label);
  const value = document.createElement("span");
  value.className = "value";
  if (row.kind === "text") {
    const field = document.createElement("input");
    field.type = "text";
    field.maxLength = row.maxLength || 160;
    field.placeholder = row.placeholder || "";
    field.value = row.value || "";
    value.append(field);
  } else {
    value.textContent = valueText(row);
  }
  li.append(value);
  li.addEventListener("click", () => {
    cursor = index;
    draw();
    activate(row);
  });
  return li;
}

function draw() {
  if (!shown) return;
  const rows = shown.rows || [];
  rowList.replaceChildren(...rows.map(drawRow));
  const current = rowList.children[cursor];
  if (current && current.scrollIntoView) current.scrollIntoView({ block: "nearest" });
}

function show(message) {
  shown = message;
  const rows = Array.isArray(message.rows) ? message.rows : [];
  cursor = Math.max(0, Math.min(rows.length - 1, Number(message.cursor) || 0));
  if (!selectable(rows[cursor])) {
    const first = rows.findIndex(selectable);
    cursor = first < 0 ? 0 : first;
  }
  menu.classList.toggle("large", !!message.large);
  screenLine.textContent = message.screen || "";
  titleLine.textContent = message.title || "";
  descriptionLine.textContent = message.description || "";
  showNote(message.note || "");
  keysLine.textContent = (message.canBack ? "Backspace back · " : "") + `${message.closeKey || "Esc"} closes`;
  menu.hidden = false;
  draw();
}

function move(step) {
  const rows = (shown && shown.rows) || [];
  for (let i = 1; i <= rows.length; i++) {
    const at = (cursor + step * i + rows.length * i) % rows.length;
    if (selectable(rows[at])) {
      cursor = at;
      draw();
      return;
    }
  }
}

document.addEventListener("keydown", (event) => {
  if (!shown || menu.hidden) return;
  const row = (shown.rows || [])[cursor];
  const typing = event.target instanceof HTMLInputElement;
  if (event.key === "ArrowDown") move(1);
  else if (event.key === "ArrowUp") move(-1);
  else if (event.key === "ArrowLeft" && row && row.kind === "choice") stepChoice(row, -1);
  else if (event.key === "ArrowRight" && row && row.kind === "choice") stepChoice(row, 1);
  else if (event.key === "ArrowLeft" && row && row.kind === "slider") stepSlider(row, -1);
  else if (event.key === "ArrowRight" && row && row.kind === "slider") stepSlider(row, 1);
  else if (event.key === "Enter") activate(row);
  else if (event.key === "Backspace" && !typing && shown.canBack) send("back");
  else if (event.key === "Escape" || (!typing && event.key === shown.closeKey)) send("close");
  else return;
  event.preventDefault();
});

window.addEventListener("message", (event) => {
  const message = event.data;
  if (!message) return;
  if (message.action === "tavo-mod-menu:show") show(message);
  if (message.action === "tavo-mod-menu:hide" && (!shown || message.revision >= shown.revision)) {
    shown = null;
    menu.hidden = true;
  }
});
