import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app";
import { inShell } from "./invoke";
import { writePendingDrafts } from "./shared/leave";
import "./index.css";

if (navigator.userAgent.includes("Mac") && inShell()) {
  document.documentElement.dataset.titlebar = "overlay";
}

// The window shell calls this before the app quits, and waits for it.
Object.defineProperty(window, "__TELVAR_LEAVE__", { value: writePendingDrafts });

const root = document.getElementById("root");
if (root) {
  // A pane's error boundary shows its failure (and logs it as a warning).
  createRoot(root, { onCaughtError: () => {} }).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
