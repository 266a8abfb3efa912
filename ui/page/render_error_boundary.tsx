// Shows the error screen in place of the user interface when drawing it fails.

import { Component, type ComponentChildren } from "preact";
import { ErrorScreen, messageOf, stackOf } from "./error_screen";
import { renderErrorTitle } from "./texts";

interface State {
  error: unknown;
  failed: boolean;
}

export class RenderErrorBoundary extends Component<{ children?: ComponentChildren }, State> {
  state: State = { error: undefined, failed: false };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error("[Page] drawing the window failed:", error);
  }

  render() {
    if (this.state.failed) {
      const error = this.state.error;
      return <ErrorScreen title={renderErrorTitle} message={messageOf(error)} details={stackOf(error)} />;
    }
    return this.props.children;
  }
}
