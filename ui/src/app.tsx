import { AppImage } from "./shared/atoms";
import { PaneBoundary } from "./shared/boundary";
import { ConfirmHost } from "./shared/dialogs";
import { LockedScreen, TouchIdOffer } from "./start/locked";
import { MainLayout } from "./main-layout";
import { AgentMissingScreen, SetupScreen, StatusErrorScreen } from "./start/start";
import { StoreProvider, useStore } from "./store";

export function PhaseRouter() {
  const { s } = useStore();
  if (s.statusError) return <StatusErrorScreen text={s.statusError} />;
  if (!s.status) {
    return (
      <div className="flex h-full items-center justify-center bg-v-side">
        <AppImage size={72} className="opacity-60" />
      </div>
    );
  }
  switch (s.status.phase) {
    case "agent-missing":
      return <AgentMissingScreen />;
    case "no-account":
      return <SetupScreen />;
    case "locked":
      return <LockedScreen key={s.status.server ?? ""} status={s.status} />;
    case "unlocked":
      return (
        <>
          <MainLayout />
          {s.offerTouchId && <TouchIdOffer />}
        </>
      );
    default:
      return <StatusErrorScreen text="Something went wrong." />;
  }
}

function RouterPane() {
  const { s } = useStore();
  return (
    <PaneBoundary label="Telvar Vault" resetKey={s.status?.phase}>
      <PhaseRouter />
    </PaneBoundary>
  );
}

export function TitleStrip() {
  const { s } = useStore();
  if (s.status?.phase === "unlocked") return null;
  return <div className="tb-strip" data-drag-region />;
}

export function ToastView() {
  const { s } = useStore();
  if (!s.toast) return null;
  return (
    <div className="pointer-events-none fixed inset-x-0 bottom-4 z-[60] flex justify-center">
      <div role="status" className="rounded-lg border border-v-edge bg-v-card px-3 py-1.5 text-12 text-v-fg shadow-lg">
        {s.toast}
      </div>
    </div>
  );
}

export function App() {
  return (
    <StoreProvider>
      <RouterPane />
      <TitleStrip />
      <ToastView />
      <ConfirmHost />
    </StoreProvider>
  );
}
