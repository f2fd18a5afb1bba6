// Polyfills first: libraries may call what the web engine lacks as they load.
import "./polyfills";
import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initI18n } from "./i18n";
import { startAnalytics } from "./shell/analytics";

async function start(): Promise<void> {
  await initI18n();
  const analytics = startAnalytics();
  const root = document.getElementById("root");
  if (!root) throw new Error("page element #root is missing");
  createRoot(root).render(
    <StrictMode>
      <App analytics={analytics} />
    </StrictMode>,
  );
}

void start();
