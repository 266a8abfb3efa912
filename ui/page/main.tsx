// The page's start-up script: installs the page-wide error traps, loads the application module
// and draws the main window inside the boundary that catches errors while drawing.

import { render } from "preact";
import { invoke, isConnectionError } from "../shell/bridge";
import { messageOf, showErrorScreen, stackOf } from "./error_screen";
import { RenderErrorBoundary } from "./render_error_boundary";
import { errorTitlePrefix, importErrorTitle, unhandledRejectionTitle } from "./texts";

// The page's own module doubles as the way to reach the bridge from outside the views, for the
// browser tests (they import this module again, which gives the same instance).
export { invoke, listen } from "../shell/bridge";

// Errors also go to the host's log, so a failed page leaves a trace beside the screen.
function report(title: string, message: string): void {
  invoke("app.log", { level: "error", message: `${title}: ${message}` }).catch((failure: unknown) =>
    console.warn("[Page] the error could not be logged:", failure),
  );
}

function installErrorTraps(): void {
  window.addEventListener("error", (event: ErrorEvent) => {
    const title = `${errorTitlePrefix}Uncaught Error`;
    const details = `${event.filename}:${event.lineno}\n\n${stackOf(event.error)}`;
    showErrorScreen(title, event.message, details);
    report(title, event.message);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    // A core that cannot be reached is shown by the connection banner, not as a fault of the page.
    if (isConnectionError(event.reason)) {
      event.preventDefault();
      return;
    }
    const message = messageOf(event.reason);
    showErrorScreen(unhandledRejectionTitle, message, stackOf(event.reason));
    report(unhandledRejectionTitle, message);
  });
}

// Tells the host when the first frame with the window is on screen (its start-up timing).
function reportFirstPaint(): void {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      void invoke("app.ready");
    }),
  );
}

installErrorTraps();
import("../app/main_window").then(
  ({ MainWindow }) => {
    const root = document.getElementById("root");
    if (!root) throw new Error('The page has no element "root"');
    render(
      <RenderErrorBoundary>
        <MainWindow />
      </RenderErrorBoundary>,
      root,
    );
    reportFirstPaint();
  },
  (error: unknown) => {
    showErrorScreen(importErrorTitle, messageOf(error), stackOf(error));
    report(importErrorTitle, messageOf(error));
  },
);
