"use strict";
// The roster arrives in parts: a start with the session's numbers, rows in
// blocks, then a commit; only a complete list of the latest refresh is shown.

// The game answers a page's callback as a POST to the page's own origin.
function callback(name, data) {
  return fetch(name, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) })
    .then((reply) => reply.json());
}

const box = document.getElementById("roster");
const list = document.getElementById("roster-rows");
let building = null;

function row(player) {
  const item = document.createElement("li");
  if (player.self) item.classList.add("self");
  if (player.muted) item.classList.add("muted");
  const number = document.createElement("span");
  number.className = "number";
  number.textContent = "#" + player.id;
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = String(player.name).slice(0, 40) + (player.self ? " (you)" : "");
  item.append(number, name);
  if (!player.self) {
    const mute = document.createElement("button");
    mute.type = "button";
    mute.textContent = player.muted ? "Unmute" : "Mute";
    mute.addEventListener("click", () => {
      callback("roster-mute", { id: player.id, muted: !player.muted }).catch(() => null);
    });
    item.append(mute);
  }
  return item;
}

function show(roster) {
  document.getElementById("roster-total").textContent = "(" + roster.total + ")";
  const info = [];
  if (roster.mode) info.push(String(roster.mode));
  if (typeof roster.latency === "number") info.push(Math.round(roster.latency) + " ms");
  if (roster.voice) info.push("voice " + String(roster.voice));
  document.getElementById("roster-info").textContent = info.join(" · ");
  document.getElementById("roster-hint").textContent = roster.closeKey ? roster.closeKey + " or Esc closes" : "Esc closes";
  list.replaceChildren(...roster.rows.map(row));
  box.hidden = false;
}

function close() {
  callback("roster-close", {}).catch(() => null);
}

window.addEventListener("message", (event) => {
  const m = event.data;
  if (!m || typeof m !== "object") return;
  if (m.type === "tavo-roster-start") {
    building = { id: m.id, total: m.total, mode: m.mode, latency: m.latency, voice: m.voice, closeKey: m.closeKey, rows: [] };
  } else if (m.type === "tavo-roster-part") {
    if (building && m.id === building.id && Array.isArray(m.rows)) building.rows.push(...m.rows);
  } else if (m.type === "tavo-roster-commit") {
    if (building && m.id === building.id) show(building);
    building = null;
  } else if (m.type === "tavo-roster-close") {
    box.hidden = true;
  }
});

document.getElementById("roster-close").addEventListener("click", close);
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !box.hidden) close();
});
