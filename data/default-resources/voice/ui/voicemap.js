"use strict";
// The voice range map: who is around the player and inside the voice range.
// The game posts {type: "tavo-voicemap", map} and {type: "tavo-voicemap-hide"}.
(() => {
  const RADIUS = 100;
  const RING = RADIUS * 0.75;
  const LISTED = 6;
  const SVG = "http://www.w3.org/2000/svg";

  const section = document.getElementById("voicemap");
  const title = document.getElementById("map-title");
  const range = document.getElementById("map-range");
  const map = document.getElementById("map");
  const rows = document.getElementById("map-rows");
  const hint = document.getElementById("map-hint");

  function shape(name, attributes) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
    return element;
  }

  function draw(record) {
    const metres = Number(record.metres);
    const known = Number.isFinite(metres) && metres > 0;
    const scale = RING / (known ? metres : 30);
    title.textContent = typeof record.mode === "string" ? `Voice · ${record.mode}` : "Voice";
    range.textContent = known ? `${metres} m · ${Number(record.inside) || 0} in range` : "range unknown";
    hint.textContent = `${record.key ? record.key : "/voicemap"} hides · /voicerange changes`;

    map.replaceChildren(
      shape("circle", { class: "edge", cx: 0, cy: 0, r: RADIUS - 1 }),
      shape("circle", { class: "ring", cx: 0, cy: 0, r: RING }),
      shape("circle", { class: "me", cx: 0, cy: 0, r: 3.5 }),
    );
    const list = Array.isArray(record.rows) ? record.rows.slice(0, 24) : [];
    for (const row of list) {
      // x to the right, y ahead: ahead is up on the map.
      let x = (Number(row.x) || 0) * scale;
      let y = -(Number(row.y) || 0) * scale;
      const length = Math.hypot(x, y);
      const kind = (row.inside ? " inside" : "") + (row.talking ? " talking" : "");
      if (length > RADIUS - 6) {
        const angle = Math.atan2(y, x);
        x = Math.cos(angle) * (RADIUS - 6);
        y = Math.sin(angle) * (RADIUS - 6);
        const degrees = (angle * 180) / Math.PI + 90;
        map.append(shape("path", {
          class: "arrow", d: "M0,-5 L4,3 L-4,3 Z", transform: `translate(${x} ${y}) rotate(${degrees})`,
        }));
      } else {
        map.append(shape("circle", { class: "dot" + kind, cx: x, cy: y, r: 3 }));
      }
    }
    rows.replaceChildren();
    for (const row of list.slice(0, LISTED)) {
      const li = document.createElement("li");
      li.className = row.inside ? "inside" : "";
      li.textContent = `${String(row.name ?? "").slice(0, 24)} ${Number(row.d) || 0} m${row.talking ? " (talking)" : ""}`;
      rows.append(li);
    }
    section.hidden = false;
  }

  window.addEventListener("message", (event) => {
    const message = event.data;
    if (!message) return;
    if (message.type === "tavo-voicemap" && message.map) draw(message.map);
    if (message.type === "tavo-voicemap-hide") section.hidden = true;
  });
})();
