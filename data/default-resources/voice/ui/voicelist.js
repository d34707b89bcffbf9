"use strict";
// Who the player hears talking, newest on top. The game posts
// {type: "tavo-voicelist", list} and {type: "tavo-voicelist-hide"}.
(() => {
  const SHOWN = 6;
  const section = document.getElementById("voicelist");
  const talking = document.getElementById("talking");
  const more = document.getElementById("talking-more");

  function draw(record) {
    talking.replaceChildren();
    const rows = Array.isArray(record.rows) ? record.rows.slice(0, SHOWN) : [];
    for (const row of rows) {
      const li = document.createElement("li");
      li.className = row.on ? "" : "stopped";
      li.textContent = String(row.name ?? "").slice(0, 24);
      if (Number.isFinite(row.d)) {
        const distance = document.createElement("span");
        distance.className = "distance";
        distance.textContent = `${Math.round(row.d)} m`;
        li.append(distance);
      }
      talking.append(li);
    }
    const waiting = Number(record.more) || 0;
    more.textContent = `+${waiting} talking`;
    more.hidden = waiting <= 0;
    section.hidden = rows.length === 0 && waiting <= 0;
  }

  window.addEventListener("message", (event) => {
    const message = event.data;
    if (!message) return;
    if (message.type === "tavo-voicelist" && message.list) draw(message.list);
    if (message.type === "tavo-voicelist-hide") section.hidden = true;
  });
})();
