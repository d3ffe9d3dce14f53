// The shell's global API as the test host gives it: commands go by fetch to
// the host, which answers {"ok": value} or {"error": text}.
(() => {
  const invoke = (cmd, args) =>
    fetch("/__invoke", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ cmd, args: args ?? {} }),
    })
      .then((r) => r.json())
      // As the shell does: a failure the window acts on carries its code.
      .then((a) =>
        "error" in a
          ? Promise.reject(typeof a.code === "string" ? Object.assign(new Error(a.error), { code: a.code }) : a.error)
          : a.ok ?? null,
      );
  Object.defineProperty(window, "__TELVAR__", { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
})();
