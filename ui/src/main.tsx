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
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
