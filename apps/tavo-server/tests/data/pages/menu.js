"use strict";
// The player menu: a page arrives, a row is chosen, the game refuses one.
pageTest.post({
  action: "tavo-mod-menu:show", revision: 4, closeKey: "F3", title: "Player menu", page: "main", screen: "Tavo",
  cursor: 0, large: false, description: "Vehicles, characters and tools", depth: 0, canBack: false, note: "",
  rows: [
    { id: "cars", label: "Vehicles", kind: "submenu", opens: "cars" },
    { id: "looks", label: "Characters", kind: "submenu", opens: "looks" },
    { id: "tools", label: "Tools", kind: "section" },
    { id: "large", label: "Larger text", kind: "toggle", value: false },
    { id: "speed", label: "Speed", kind: "slider", min: 0, max: 10, step: 1, value: 5 },
    { id: "side", label: "Side", kind: "choice", value: "l", options: [{ id: "l", label: "Left" }, { id: "r", label: "Right" }] },
  ],
});
setTimeout(() => {
  const failures = [];
  if (document.getElementById("menu").hidden) failures.push("the menu stayed hidden");
  if (document.getElementById("menu-title").textContent !== "Player menu") failures.push("wrong title");
  const rows = document.querySelectorAll("#menu-rows .row");
  if (rows.length !== 6) failures.push(`${rows.length} rows, not 6`);
  if (!rows[0] || !rows[0].classList.contains("current")) failures.push("the cursor is not on the first row");
  if (rows[5] && !rows[5].textContent.includes("Left")) failures.push("the choice does not show its value");
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown" }));
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown" }));
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
  setTimeout(() => {
    const chosen = pageTest.calls.find((c) => c.name === "mod-menu-action");
    if (!chosen) failures.push("no callback for the chosen row");
    else if (chosen.body.id !== "large" || chosen.body.value !== true || chosen.body.revision !== 4) {
      failures.push("the section was not skipped or the toggle sent wrong: " + JSON.stringify(chosen.body));
    }
    pageTest.answers["mod-menu-action"] = "unreachable";
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    setTimeout(() => {
      const note = document.getElementById("menu-note");
      if (note.hidden || note.textContent !== "Could not reach the resource.") failures.push("no note when unreachable");
      pageTest.finish(failures);
    }, 100);
  }, 100);
}, 100);
