"use strict";
// The chat box: a line arrives, the box opens for typing, a line is sent.
const chatLine = (text) => [
  { text: "Ann", color: [120, 190, 255], bold: true },
  { text: ": " + text, color: "text" },
];
pageTest.post({
  type: "tavo-server-chat", open: true, edit: true, session: 7,
  lines: [chatLine("hello there"), [{ text: "Bob joined", color: "dim" }]],
  initial: "/", history: ["/players"], commands: [{ name: "players", help: "who is in" }, { name: "me", help: "an action" }],
  spawnKey: "F3",
});
setTimeout(() => {
  const failures = [];
  const rows = document.querySelectorAll("#lines li");
  if (rows.length !== 2) failures.push(`${rows.length} rows shown, not 2`);
  if (!document.getElementById("lines").textContent.includes("Ann: hello there")) failures.push("the line is missing");
  const input = document.getElementById("input");
  if (document.getElementById("entry").hidden) failures.push("the input stayed hidden while editing");
  if (input.value !== "/") failures.push(`the input starts with "${input.value}", not "/"`);
  if (document.querySelectorAll("#suggestions li").length !== 2) failures.push("no command suggestions for /");

  input.value = "x".repeat(201);
  input.dispatchEvent(new Event("input"));
  const warning = document.getElementById("warning");
  if (warning.hidden || warning.textContent !== "Shorten your message to 200 characters.") {
    failures.push("no warning for 201 characters");
  }
  input.value = "hi all";
  input.dispatchEvent(new Event("input"));
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  setTimeout(() => {
    const sent = pageTest.calls.find((c) => c.name === "server-chat" && c.body.action === "send");
    if (!sent || sent.body.text !== "hi all" || sent.body.session !== 7) failures.push("the line was not sent");
    if (input.value !== "") failures.push("the input was not emptied after an accepted line");
    pageTest.finish(failures);
  }, 100);
}, 100);
