"use strict";
// The range map and the talking list, each shown and then hidden.
pageTest.post({
  type: "tavo-voicemap",
  map: {
    mode: "normal", metres: 30, inside: 2, turned: true, talking: false, key: "F7",
    rows: [
      { id: 2, name: "Ann", x: 3.5, y: 10, d: 11, inside: true, talking: true },
      { id: 3, name: "Bob", x: -12, y: -4, d: 13, inside: true, talking: false },
      { id: 4, name: "Cid", x: 0, y: 45, d: 45, inside: false, talking: false },
    ],
  },
});
pageTest.post({
  type: "tavo-voicelist",
  list: { rows: [{ id: 2, name: "Ann", d: 11, on: true }, { id: 5, name: "Dee", on: false }], more: 3 },
});
setTimeout(() => {
  const failures = [];
  const text = (id) => document.getElementById(id).textContent;
  if (document.getElementById("voicemap").hidden) failures.push("the map stayed hidden");
  if (text("map-title") !== "Voice · normal") failures.push(`map title "${text("map-title")}"`);
  if (text("map-range") !== "30 m · 2 in range") failures.push(`map range "${text("map-range")}"`);
  if (text("map-hint") !== "F7 hides · /voicerange changes") failures.push(`map hint "${text("map-hint")}"`);
  if (!text("map-rows").includes("Ann 11 m (talking)")) failures.push("Ann is not listed as talking");
  if (document.querySelectorAll("#map .arrow").length !== 1) failures.push("Cid, beyond the edge, has no arrow");
  if (document.getElementById("voicelist").hidden) failures.push("the talking list stayed hidden");
  if (document.querySelectorAll("#talking li").length !== 2) failures.push("the talking list has not 2 rows");
  if (!document.querySelector("#talking li.stopped")) failures.push("Dee, who stopped, is not dimmed");
  if (text("talking-more") !== "+3 talking") failures.push(`waiting "${text("talking-more")}"`);
  const done = () => pageTest.finish(failures);
  // The screenshot keeps the shown state; hiding is checked in the run that reads the verdict.
  if (location.hash !== "#check") {
    done();
    return;
  }
  pageTest.post({ type: "tavo-voicemap-hide" });
  pageTest.post({ type: "tavo-voicelist-hide" });
  setTimeout(() => {
    if (!document.getElementById("voicemap").hidden) failures.push("the map did not hide");
    if (!document.getElementById("voicelist").hidden) failures.push("the talking list did not hide");
    done();
  }, 50);
}, 100);
