"use strict";
// Loaded before a page's own scripts: stands in for the game around the page.
// It records script errors and the page's callbacks, and writes the verdict
// into the page, where the test reads it back from the DOM.
window.pageTest = {
  errors: [],
  calls: [],
  answers: {},
  post(message) {
    window.postMessage(message, "*");
  },
  finish(failures) {
    const all = this.errors.map((e) => "script error: " + e).concat(failures);
    const verdict = document.createElement("pre");
    verdict.id = "page-test-result";
    verdict.style.display = "none";
    verdict.textContent = all.length === 0 ? "PASS" : "FAIL\n" + all.join("\n");
    document.documentElement.append(verdict);
  },
};
window.addEventListener("error", (event) => pageTest.errors.push(String(event.message)));
window.addEventListener("unhandledrejection", (event) => pageTest.errors.push(String(event.reason)));
const consoleError = console.error.bind(console);
console.error = (...values) => {
  pageTest.errors.push(values.map(String).join(" "));
  consoleError(...values);
};
window.fetch = (name, options) => {
  const body = options && options.body ? JSON.parse(options.body) : null;
  pageTest.calls.push({ name: String(name), body });
  const answer = pageTest.answers[String(name)];
  if (answer === "unreachable") return Promise.reject(new TypeError("no game"));
  return Promise.resolve({ json: () => Promise.resolve(answer || { ok: true }) });
};
