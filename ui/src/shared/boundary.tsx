import { Component, type ErrorInfo, type ReactNode } from "react";
import { AlertTriangle } from "lucide-react";

type Props = { label: string; resetKey?: unknown; className?: string; onDismiss?: () => void; children: ReactNode };
type State = { error: unknown };

// What the person reads: the failure of a pane is a fault of the window, and
// its own text (minified names and all) goes only to the console.
export function boundaryText(label: string): string {
  return `${label} could not be shown.`;
}

function consoleText(label: string, error: unknown): string {
  const why = error instanceof Error ? error.message : String(error);
  return `${label} could not be shown: ${why || "something went wrong"}`;
}

// One pane of the window: a failure while drawing it is shown in its place,
// and the rest of the window keeps working. A new `resetKey` (another item,
// another sheet, new data) or "Try again" draws it afresh.
export class PaneBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? "unknown error" };
  }

  componentDidUpdate(prev: Props) {
    if (this.state.error !== null && !Object.is(prev.resetKey, this.props.resetKey)) this.setState({ error: null });
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.warn(consoleText(this.props.label, error), info.componentStack ?? "");
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div role="alert" className={`m-3 flex items-start gap-2 rounded-lg border border-v-danger/50 bg-v-card p-3 text-12 ${this.props.className ?? ""}`}>
        <AlertTriangle size={14} className="mt-0.5 shrink-0 text-v-danger" />
        <div className="min-w-0 flex-1">
          <div className="break-words">{boundaryText(this.props.label)}</div>
          <div className="mt-2 flex gap-2">
            <button type="button" className="vbtn" onClick={() => this.setState({ error: null })}>
              Try again
            </button>
            {this.props.onDismiss && (
              <button type="button" className="vbtn" onClick={this.props.onDismiss}>
                Close
              </button>
            )}
          </div>
        </div>
      </div>
    );
  }
}
