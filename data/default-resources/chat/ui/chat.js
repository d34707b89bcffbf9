"use strict";
// The chat box. The game's client script sends it the whole state as
// {type: "tavo-server-chat", ...}; the box answers through "server-chat".

const MAX_CHARS = 200;
const TONES = {
  dim: "#d0bacc", warn: "#ffbd90", text: "#fff1e6", accent: "#ffae96", good: "#8cebd7", value: "#f1e2fb",
};

// The game answers a page's callback as a POST to the page's own origin.
function callback(name, data) {
  return fetch(name, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) })
    .then((reply) => reply.json());
}

const box = document.getElementById("chat");
const list = document.getElementById("lines");
const entry = document.getElementById("entry");
const input = document.getElementById("input");
const warning = document.getElementById("warning");
const suggestions = document.getElementById("suggestions");

const state = { open: false, edit: false, session: 0, history: [], commands: [], spawnKey: "" };
let recall = -1;
let tabBase = null;
let tabStep = 0;

function colourOf(color) {
  if (Array.isArray(color) && color.length === 3) {
    const [r, g, b] = color.map((v) => Math.max(0, Math.min(255, Number(v) || 0)));
    return `rgb(${r}, ${g}, ${b})`;
  }
  return TONES[color] || TONES.text;
}

function drawLines(rows) {
  list.replaceChildren();
  for (const row of rows) {
    const li = document.createElement("li");
    for (const piece of Array.isArray(row) ? row : []) {
      const span = document.createElement("span");
      span.textContent = String(piece.text ?? "");
      span.style.color = colourOf(piece.color);
      if (piece.bold) span.className = "bold";
      li.append(span);
    }
    list.append(li);
  }
}

function codePoints(text) {
  return Array.from(text).length;
}

function showWarning(text) {
  warning.textContent = text;
  warning.hidden = text === "";
}

function checkLength() {
  const n = codePoints(input.value);
  showWarning(n > MAX_CHARS ? `Shorten your message to ${MAX_CHARS} characters.` : "");
}

function drawSuggestions() {
  suggestions.replaceChildren();
  const text = input.value;
  if (!text.startsWith("/") || text.includes(" ")) {
    suggestions.hidden = true;
    return;
  }
  const word = text.slice(1).toLowerCase();
  const found = state.commands.filter((c) => c.name.startsWith(word)).slice(0, 8);
  for (const c of found) {
    const li = document.createElement("li");
    li.textContent = "/" + c.name;
    const help = document.createElement("span");
    help.className = "help";
    help.textContent = c.help;
    li.append(help);
    suggestions.append(li);
  }
  suggestions.hidden = found.length === 0;
}

function apply(message) {
  const wasEditing = state.edit;
  state.open = !!message.open;
  state.edit = !!message.edit;
  state.session = message.session;
  state.history = Array.isArray(message.history) ? message.history.slice(-20).map(String) : [];
  state.commands = Array.isArray(message.commands)
    ? message.commands.slice(0, 80).map((c) => ({
      name: String(c.name ?? "").slice(0, 48), help: String(c.help ?? "").slice(0, 120),
    }))
    : [];
  state.spawnKey = String(message.spawnKey ?? "");
  box.hidden = false;
  box.classList.toggle("open", state.open);
  box.classList.toggle("closed", !state.open);
  drawLines(Array.isArray(message.lines) ? message.lines : []);
  entry.hidden = !state.edit;
  if (state.edit && !wasEditing) {
    input.value = typeof message.initial === "string" ? message.initial : "";
    recall = -1;
    tabBase = null;
    checkLength();
    drawSuggestions();
    input.focus();
  }
}

function ask(action, extra) {
  return callback("server-chat", Object.assign({ action, session: state.session }, extra))
    .then((answer) => {
      if (answer && answer.ok === false && answer.error) showWarning(String(answer.error));
      return answer;
    })
    .catch(() => null);
}

function send() {
  const text = input.value;
  ask("send", { text }).then((answer) => {
    if (answer && answer.ok) input.value = "";
  });
}

function complete() {
  if (tabBase === null) {
    tabBase = input.value;
    tabStep = 0;
  } else {
    tabStep = Math.min(tabStep + 1, 1000);
  }
  ask("complete", { text: tabBase, step: tabStep }).then((answer) => {
    if (answer && answer.ok && typeof answer.text === "string") {
      input.value = answer.text;
      checkLength();
    }
  });
}

function recallLine(step) {
  if (state.history.length === 0) return;
  recall = Math.max(-1, Math.min(state.history.length - 1, recall + step));
  input.value = recall < 0 ? "" : state.history[state.history.length - 1 - recall];
  checkLength();
}

input.addEventListener("input", () => {
  tabBase = null;
  checkLength();
  drawSuggestions();
});

input.addEventListener("keydown", (event) => {
  if (state.spawnKey && event.key === state.spawnKey) {
    event.preventDefault();
    ask("spawn", {});
    return;
  }
  switch (event.key) {
    case "Enter":
      event.preventDefault();
      send();
      break;
    case "Escape":
      event.preventDefault();
      ask("close", {});
      break;
    case "Tab":
      event.preventDefault();
      complete();
      break;
    case "ArrowUp":
      event.preventDefault();
      recallLine(1);
      break;
    case "ArrowDown":
      event.preventDefault();
      recallLine(-1);
      break;
    default:
      break;
  }
});

window.addEventListener("message", (event) => {
  const message = event.data;
  if (message && message.type === "tavo-server-chat") apply(message);
});
