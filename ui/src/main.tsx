import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { inShell } from "./invoke";
import "./index.css";

if (navigator.userAgent.includes("Mac") && inShell()) {
  document.documentElement.dataset.titlebar = "overlay";
}

const root = document.getElementById("root");
if (root) {
  // A pane's error boundary shows its failure (and logs it as a warning).
  createRoot(root, { onCaughtError: () => {} }).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
