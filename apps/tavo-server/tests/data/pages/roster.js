"use strict";
// A roster of 66 in two parts, a stale part that must not count, a mute, a close.
const rows = [{ id: 7, name: "Me", self: true, muted: false }];
for (let i = 1; i <= 65; i++) rows.push({ id: i < 7 ? i : i + 1, name: "Player " + i, self: false, muted: i === 2 });
pageTest.post({ type: "tavo-roster-start", id: 3, total: 66, mode: "free roam", latency: 41.6, voice: "on", closeKey: "`" });
pageTest.post({ type: "tavo-roster-part", id: 3, first: 1, rows: rows.slice(0, 64) });
pageTest.post({ type: "tavo-roster-part", id: 2, first: 65, rows: [{ id: 99, name: "Stale", self: false, muted: false }] });
pageTest.post({ type: "tavo-roster-part", id: 3, first: 65, rows: rows.slice(64) });
pageTest.post({ type: "tavo-roster-commit", id: 3 });
setTimeout(() => {
  const failures = [];
  const items = document.querySelectorAll("#roster-rows li");
  if (document.getElementById("roster").hidden) failures.push("the roster stayed hidden");
  if (items.length !== 66) failures.push(`${items.length} rows, not 66`);
  if (items.length > 0 && items[0].textContent.indexOf("#7Me (you)") !== 0) failures.push(`first row "${items[0].textContent}"`);
  if (document.body.textContent.includes("Stale")) failures.push("a part of another refresh was shown");
  if (document.querySelectorAll("#roster-rows li.muted").length !== 1) failures.push("the muted player is not marked");
  const info = document.getElementById("roster-info").textContent;
  if (info !== "free roam · 42 ms · voice on") failures.push(`info "${info}"`);
  const done = () => pageTest.finish(failures);
  if (location.hash !== "#check") {
    done();
    return;
  }
  items[1].querySelector("button").click();
  document.getElementById("roster-close").click();
  pageTest.post({ type: "tavo-roster-close" });
  setTimeout(() => {
    const names = pageTest.calls.map((c) => c.name + " " + JSON.stringify(c.body)).join(", ");
    if (names !== 'roster-mute {"id":1,"muted":true}, roster-close {}') failures.push(`callbacks: ${names}`);
    if (!document.getElementById("roster").hidden) failures.push("the roster did not close");
    done();
  }, 50);
}, 100);
