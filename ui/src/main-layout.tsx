import {
  AlertTriangle,
  Clock,
  Cloud,
  CloudOff,
  Combine,
  Dices,
  KeyRound,
  KeySquare,
  Laptop,
  Lock,
  Merge,
  MoreHorizontal,
  PanelLeft,
  Plus,
  Search,
  Settings,
  ShieldAlert,
  Trash2,
  Users,
  Wallet,
} from "lucide-react";
import { memo, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ColourDot, LetterAvatar } from "./shared/atoms";
import { ProgressLine } from "./shared/busy";
import { PaneBoundary } from "./shared/boundary";
import { EmptyState, HintButton, Sheet, confirmOpen } from "./shared/dialogs";
import { useEscape } from "./shared/escape";
import { Outside, shownText } from "./shared/outside-text";
import { CREATABLE_KINDS, ITEM_KINDS, colourForText, hostOf, relativeTime } from "./items/kinds";
import { ItemPane } from "./items/item-detail";
import { KindIcon } from "./items/kind-icons";
import { GeneratorSheet } from "./items/generator";
import { DraftsBanner } from "./items/item-panels";
import { RequestsBanner } from "./approvals/approval-views";
import { AddPageBanner, CapturesBanner, NewMacBanner } from "./approvals/capture-banners";
import { InvitationSheet, InvitationsBanner } from "./sharing/sharing";
import { SettingsSheet } from "./settings/settings";
import { MoveSheet, SyncSharingSheet, VaultSheet } from "./sharing/vault-sheets";
import { JoinMainSheet, MergeSheet } from "./items/merge-sheets";
import { MiniCard } from "./items/card-view";
import { parseLook } from "./items/cards";
import { useStore, type View } from "./store";
import { whenIdle } from "./shared/timing";
import {
  countText,
  defaultNewKind,
  duplicateGroupsText,
  hidesNewItem,
  DEVICE_RECORD_WAITING,
  outboxText,
  prepareSearch,
  readSidebarShown,
  rowKey,
  rowSubtitle,
  sameView,
  searchList,
  securitySummaryText,
  SHORTCUT_KEYS,
  shortcutFor,
  syncLine,
  vaultMenuPosition,
  viewCounts,
  viewList,
  viewTitle,
  walletVaultIds,
  writeSidebarShown,
  type Finding,
  type ItemRow as Row,
  type VaultRow,
} from "./items/views";
import { duplicateGroupTitle } from "./items/editor-model";

// The kinds the sidebar lists a view of, when the vault holds one.
const ITEM_KINDS_LISTED = ["login", "passkey", "recoveryCodes", "note", "sshKey"];

// The open vault: sidebar, item list and the detail column.
export function MainLayout() {
  const { s, set, lockVault, toast } = useStore();
  const [sidebar, setSidebar] = useState(readSidebarShown);
  const searchRef = useRef<HTMLInputElement>(null);
  const state = useRef(s);
  state.current = s;

  const toggleSidebar = () =>
    setSidebar((shown) => {
      writeSidebarShown(!shown);
      return !shown;
    });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const what = shortcutFor(e);
      if (!what) return;
      e.preventDefault();
      const cur = state.current;
      // Under an open sheet or confirmation only locking acts.
      if ((cur.sheet || confirmOpen()) && what !== "lock") return;
      if (what === "sidebar") toggleSidebar();
      else if (what === "search") searchRef.current?.focus();
      else if (what === "new") set((o) => ({ ...o, editing: { kind: defaultNewKind(cur.view) }, selected: null }));
      else if (what === "lock") lockVault().catch((err) => toast(String(err?.message ?? err)));
      else if (what === "generator") set((o) => ({ ...o, sheet: { kind: "generator" } }));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [set, lockVault, toast]);

  const editingKind = s.editing && "kind" in s.editing ? s.editing.kind : null;
  const selectedRow = s.items.find((i) => i.id === s.selected) ?? null;

  return (
    <div className="relative flex h-full bg-v-bg">
      <button
        type="button"
        className="tb-toggle absolute z-20 flex h-6 items-center rounded-md px-1 text-v-muted hover:bg-v-hover"
        style={{ top: "calc((var(--tb-bar) - 24px) / 2)", left: "max(12px, var(--tb-lights))" }}
        title={`${sidebar ? "Hide sidebar" : "Show sidebar"} (${SHORTCUT_KEYS.sidebar})`}
        aria-label={sidebar ? "Hide sidebar" : "Show sidebar"}
        onClick={toggleSidebar}
      >
        <PanelLeft size={15} />
      </button>
      <div
        className="shrink-0 overflow-hidden transition-[width] duration-200 ease-out motion-reduce:transition-none"
        style={{ width: sidebar ? 224 : 0 }}
        aria-hidden={!sidebar}
        inert={!sidebar}
      >
        <PaneBoundary label="The sidebar">
          <Sidebar />
        </PaneBoundary>
      </div>
      <PaneBoundary label="The item list" resetKey={s.items} className="w-[264px] shrink-0">
        <ListColumn sidebar={sidebar} searchRef={searchRef} />
      </PaneBoundary>
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="tb-band" data-drag-region />
        <div className="scroll-thin min-h-0 flex-1 overflow-y-auto">
          <PaneBoundary label="Requests from AI chats">
            <RequestsBanner />
          </PaneBoundary>
          <PaneBoundary label="Captured logins">
            <CapturesBanner />
            <AddPageBanner />
          </PaneBoundary>
          <PaneBoundary label="New Mac requests">
            <NewMacBanner />
          </PaneBoundary>
          <PaneBoundary label="Invitations">
            <InvitationsBanner />
          </PaneBoundary>
          <PaneBoundary label="Unsaved changes">
            <DraftsBanner />
          </PaneBoundary>
          <PaneBoundary label="This item" resetKey={editingKind ? `new-${editingKind}` : selectedRow?.id}>
            {editingKind ? (
              <ItemPane key={`new-${editingKind}`} row={null} />
            ) : selectedRow ? (
              <ItemPane key={selectedRow.id} row={selectedRow} />
            ) : (
              <EmptyState
                icon={<KeyRound />}
                title="No item selected"
                text="Select an item to see it. Secrets stay hidden until you reveal them."
              />
            )}
          </PaneBoundary>
        </div>
      </div>
      <PaneBoundary
        label="This sheet"
        resetKey={s.sheet?.kind}
        className="fixed top-10 left-1/2 z-40 w-[420px] -translate-x-1/2 shadow-2xl"
        onDismiss={() => set((o) => ({ ...o, sheet: null }))}
      >
        <SheetHost />
      </PaneBoundary>
    </div>
  );
}

const NO_FINDINGS: Finding[] = [];

// Height of one list row; only the rows in view (and a few beyond) are drawn.
const ROW_HEIGHT = 48;

function ListColumn({ sidebar, searchRef }: { sidebar: boolean; searchRef: React.RefObject<HTMLInputElement | null> }) {
  const { s, set } = useStore();
  const wallets = useMemo(() => walletVaultIds(s.vaults), [s.vaults]);
  // The field follows each keystroke; the list follows when it can.
  const search = useDeferredValue(s.search);
  // The view's rows change with the data; a keystroke only filters them.
  // Only the Security view's rows follow the findings.
  const viewFindings = s.view.kind === "security" ? s.findings : NO_FINDINGS;
  const base = useMemo(() => viewList(s.items, s.view, viewFindings, wallets), [s.items, s.view, viewFindings, wallets]);
  const rows = useMemo(() => searchList(base, s.view, search, viewFindings), [base, s.view, search, viewFindings]);
  // The rows' search texts are made while the window is idle, not on the first keystroke.
  useEffect(() => whenIdle(() => prepareSearch(base)), [base]);
  const title = viewTitle(s.view, s.vaults);
  const view = s.view;
  const query = search.trim();
  const scroller = useRef<HTMLDivElement>(null);
  // Every row has one height, so none is measured; the virtualizer works out
  // the rows' places again only when the rows change.
  const getItemKey = useCallback((i: number) => rowKey(rows[i].item), [rows]);
  const list = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 6,
    getItemKey,
  });
  const pick = useCallback((id: string) => set((o) => ({ ...o, selected: id, editing: null })), [set]);
  return (
    <div className="flex w-[288px] shrink-0 flex-col border-r border-v-edge">
      <div
        className="shrink-0 transition-[height] duration-200 ease-out motion-reduce:transition-none"
        style={{ height: sidebar ? 0 : "var(--tb-bar)" }}
        data-drag-region
      />
      <div className="flex items-center gap-2 px-3 pt-2 pb-1" style={{ minHeight: "var(--tb-bar)" }} data-drag-region>
        <div className="min-w-0 flex-1" data-drag-region>
          <Outside className="block truncate text-14 font-semibold text-v-strong" text={title} />
          <div className="text-11 text-v-muted">{s.listed ? countText(rows.length) : "Loading items…"}</div>
        </div>
        {view.kind === "vault" && (
          <HintButton
            hint="Sync & sharing"
            label="Sync & sharing"
            align="end"
            className="rounded-md p-1 text-v-muted hover:bg-v-hover"
            onClick={() => set((o) => ({ ...o, sheet: { kind: "share", vault: view.id } }))}
          >
            <Users size={14} />
          </HintButton>
        )}
        {!hidesNewItem(view, s.vaults) && <NewItemMenu kind={defaultNewKind(view)} />}
      </div>
      <div className="px-3 pb-2">
        <div className="relative">
          <Search size={13} className="pointer-events-none absolute top-1/2 left-2 -translate-y-1/2 text-v-subtle" />
          <input
            ref={searchRef}
            className="vinput w-full"
            style={{ paddingLeft: 26 }}
            placeholder={`Search “${shownText(title)}”`}
            aria-label="Search"
            value={s.search}
            spellCheck={false}
            onChange={(e) => set((o) => ({ ...o, search: e.target.value }))}
            onKeyDown={(e) => {
              // Clearing the search is all this Escape does.
              if (e.key === "Escape") {
                e.stopPropagation();
                set((o) => ({ ...o, search: "" }));
              }
            }}
          />
        </div>
      </div>
      {view.kind === "deleted" && (
        <div className="px-3 pb-2 text-11 text-v-muted">
          Deleted items stay here for 30 days. Open one to see it or put it back.
        </div>
      )}
      {view.kind === "security" && <SecuritySummary />}
      <div ref={scroller} className="scroll-thin min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {!s.listed ? (
          <ProgressLine className="p-3" text="Opening your items…" />
        ) : (
          rows.length === 0 && (
            <div className="p-3 text-12 text-v-subtle">
              {query ? `No results for “${query}”.` : view.kind === "security" ? "Nothing to fix." : "Nothing here yet."}
            </div>
          )
        )}
        <div role="list" aria-label="Items" className="relative w-full" style={{ height: list.getTotalSize() }}>
          {list.getVirtualItems().map((v) => {
            const { item, reason } = rows[v.index];
            return (
              <div
                key={v.key}
                role="listitem"
                data-index={v.index}
                className="absolute top-0 left-0 w-full"
                style={{ height: ROW_HEIGHT, transform: `translateY(${v.start}px)` }}
              >
                <ItemRowButton item={item} reason={reason} selected={s.selected === item.id} onPick={pick} />
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

const ItemRowButton = memo(function ItemRowButton({
  item,
  reason,
  selected,
  onPick,
}: {
  item: Row;
  reason: string | null;
  selected: boolean;
  onPick: (id: string) => void;
}) {
  const host = hostOf(item.url);
  return (
    <button
      type="button"
      className={`flex h-full w-full items-center gap-2 rounded-md px-2 py-1.5 text-left ${selected ? "bg-v-sel text-white" : "hover:bg-v-hover"}`}
      onClick={() => onPick(item.id)}
    >
      {item.kind === "card" && item.brand && item.brand !== "unknown" ? (
        <MiniCard brand={item.brand} look={parseLook(item.look)} width={32} />
      ) : (
        <LetterAvatar text={item.title || ""} colour={colourForText(host || item.title || "")} />
      )}
      <div className="min-w-0 flex-1">
        <Outside className="block truncate text-13 font-medium" text={item.title || "Untitled"} />
        <Outside className={`block truncate text-11 ${selected ? "text-white/80" : "text-v-muted"}`} text={rowSubtitle(item, reason)} />
      </div>
      {item.hasTotp && <Clock size={12} aria-label="One-time code" />}
      {item.kind === "passkey" && <KeyRound size={12} aria-label="Passkey" />}
      {(item.keys ?? 0) > 0 && <KeySquare size={12} aria-label="API keys" />}
      {item.conflict && <span className={`font-bold ${selected ? "" : "text-v-warn"}`}>!</span>}
    </button>
  );
});

function NewItemMenu({ kind }: { kind: string }) {
  const { s, set } = useStore();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  useEscape("menu", () => setOpen(false), open);
  const label = (k: string) => ITEM_KINDS[k]?.label.toLowerCase() ?? k;
  return (
    <div ref={box} className="relative">
      <HintButton
        hint={`New ${label(kind)} (${SHORTCUT_KEYS.new})`}
        label={`New ${label(kind)}`}
        align="end"
        className="rounded-md p-1 text-v-muted hover:bg-v-hover"
        onClick={() => setOpen((o) => !o)}
      >
        <Plus size={15} />
      </HintButton>
      {open && (
        <div role="menu" className="absolute right-0 z-30 mt-1 w-[192px] rounded-lg border border-v-edge bg-v-card p-1 shadow-lg">
          {CREATABLE_KINDS.map((k) => (
            <button
              key={k}
              type="button"
              role="menuitem"
              className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-12 hover:bg-v-hover"
              onClick={() => {
                setOpen(false);
                const vault = s.view.kind === "vault" ? s.view.id : undefined;
                set((o) => ({ ...o, editing: vault ? { kind: k, vault } : { kind: k }, selected: null }));
              }}
            >
              <KindIcon kind={k} size={13} className="shrink-0 text-v-muted" />
              New {label(k)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function SecuritySummary() {
  const { s, set } = useStore();
  const groups = s.duplicates.length;
  return (
    <div className="mx-3 mb-2 rounded-lg border border-v-edge bg-v-card p-2 text-12">
      <div>{securitySummaryText(s.findings)}</div>
      {groups > 0 && (
        <button
          type="button"
          className="mt-1 flex items-center gap-1 text-v-brand hover:underline"
          onClick={() => set((o) => ({ ...o, sheet: { kind: "duplicates" } }))}
        >
          <Merge size={12} />
          {duplicateGroupsText(groups)}
        </button>
      )}
      <div className="mt-1 text-11 text-v-subtle">Worked out on this Mac. Nothing is sent anywhere.</div>
    </div>
  );
}

function Sidebar() {
  const { s, set, lockVault, toast } = useStore();
  const wallets = useMemo(() => walletVaultIds(s.vaults), [s.vaults]);
  const [menu, setMenu] = useState<{ x: number; y: number; vault: string } | null>(null);
  // Every view's count in one pass over the rows, again only when they change.
  const counted = useMemo(() => {
    const views: View[] = [
      { kind: "all" },
      ...ITEM_KINDS_LISTED.map((type) => ({ kind: "type", type }) as View),
      { kind: "keys" },
      { kind: "wallet" },
      { kind: "codes" },
      { kind: "conflicts" },
      { kind: "security" },
      { kind: "deleted" },
      ...(s.vaults as VaultRow[]).map((v) => ({ kind: "vault", id: v.id }) as View),
    ];
    const n = viewCounts(views, s.items, s.findings, wallets);
    return new Map(views.map((v, i) => [JSON.stringify(v), n[i]]));
  }, [s.items, s.findings, s.vaults, wallets]);
  const count = (view: View) => counted.get(JSON.stringify(view)) ?? 0;
  const pick = (view: View) => set((o) => ({ ...o, view, selected: null, editing: null, search: "" }));
  const live = useMemo(() => new Set(s.items.filter((i) => !i.deleted).map((i) => i.kind)), [s.items]);

  const row = (view: View, label: string, icon: ReactNode, opts: { mark?: ReactNode; whenEmpty?: boolean; onContext?: (e: React.MouseEvent) => void; trailing?: ReactNode } = {}) => {
    const n = count(view);
    if (n === 0 && opts.whenEmpty === false) return null;
    const on = sameView(view, s.view);
    return (
      <div
        key={label + JSON.stringify(view)}
        className={`group flex w-full items-center gap-2 rounded-md px-2 py-1 text-13 ${on ? "bg-v-sel text-white" : "hover:bg-v-hover"}`}
        onContextMenu={opts.onContext}
      >
        <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={() => pick(view)}>
          {/* On the selected row an icon in the accent colour takes the row's text colour. */}
          <span className={`flex w-4 shrink-0 justify-center ${on ? "[&_svg]:text-current" : ""}`}>{icon}</span>
          <Outside className="min-w-0 flex-1 truncate" text={label} />
          {opts.mark}
          {n > 0 && <span className={`text-11 ${on ? "text-white/80" : "text-v-muted"}`}>{n}</span>}
        </button>
        {opts.trailing}
      </div>
    );
  };

  const showSecurity = s.findings.length > 0 || s.duplicates.length > 0;
  return (
    <div className="flex h-full w-[224px] flex-col border-r border-v-edge bg-v-side">
      <div className="shrink-0" style={{ height: "var(--tb-bar)" }} data-drag-region />
      <nav aria-label="Views" className="scroll-thin min-h-0 flex-1 overflow-y-auto px-2">
        {row({ kind: "all" }, "All items", <KeyRound size={14} className="text-v-brand" />)}
        {ITEM_KINDS_LISTED
          .filter((k) => live.has(k))
          .map((k) => row({ kind: "type", type: k }, ITEM_KINDS[k].plural, <KindIcon kind={k} />))}
        {row({ kind: "keys" }, "API keys", <KeySquare size={14} />, { whenEmpty: false })}
        {row({ kind: "wallet" }, "Wallet", <Wallet size={14} />, { whenEmpty: false })}
        {row({ kind: "codes" }, "One-time codes", <Clock size={14} className="text-v-warn" />, { whenEmpty: false })}
        {row({ kind: "conflicts" }, "Changed in two places", <AlertTriangle size={14} className="text-v-warn" />, { whenEmpty: false })}
        {showSecurity &&
          row({ kind: "security" }, "Security", <ShieldAlert size={14} className="text-v-warn" />, {
            mark: s.findings.length === 0 ? <AlertTriangle size={11} className="text-v-warn" aria-label="Duplicates" /> : undefined,
          })}
        <button
          type="button"
          className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-13 hover:bg-v-hover"
          onClick={() => set((o) => ({ ...o, sheet: { kind: "generator" } }))}
        >
          <span className="flex w-4 justify-center">
            <Dices size={14} />
          </span>
          Generator
        </button>
        <div className="mt-3 flex items-center px-2 text-10 font-semibold tracking-wide text-v-subtle uppercase">
          <span className="flex-1">Vaults</span>
          <button
            type="button"
            title="New vault"
            aria-label="New vault"
            className="rounded p-0.5 hover:bg-v-hover"
            onClick={() => set((o) => ({ ...o, sheet: { kind: "vault" } }))}
          >
            <Plus size={12} />
          </button>
        </div>
        {(s.vaults as VaultRow[]).map((v) => {
          const colour = v.color || colourForText(v.id);
          const icon =
            v.kind === "wallet" ? (
              <Wallet size={14} style={{ color: colour }} />
            ) : v.sharing ? (
              <Users size={14} style={{ color: colour }} />
            ) : (
              <ColourDot colour={colour} size={10} />
            );
          const on = sameView({ kind: "vault", id: v.id }, s.view);
          return row({ kind: "vault", id: v.id }, v.name, icon, {
            onContext: (e) => {
              e.preventDefault();
              setMenu({ x: e.clientX, y: e.clientY, vault: v.id });
            },
            trailing: (
              <button
                type="button"
                title="Sync & sharing, settings"
                aria-label="Sync & sharing, settings"
                className={`rounded p-0.5 ${on ? "" : "invisible group-hover:visible"}`}
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  setMenu({ x: r.left, y: r.bottom + 4, vault: v.id });
                }}
              >
                <MoreHorizontal size={13} />
              </button>
            ),
          });
        })}
        <div className="h-4" />
        {row({ kind: "deleted" }, "Recently deleted", <Trash2 size={14} />)}
      </nav>
      <SyncStatusLine />
      <div className="flex shrink-0 items-center justify-end gap-1 px-2 py-1.5">
        <HintButton
          hint={`Lock (${SHORTCUT_KEYS.lock})`}
          label="Lock"
          side="above"
          align="end"
          className="rounded-md p-1 text-v-muted hover:bg-v-hover"
          onClick={() => lockVault().catch((e) => toast(String(e?.message ?? e)))}
        >
          <Lock size={14} />
        </HintButton>
        <HintButton
          hint="Settings"
          label="Settings"
          side="above"
          align="end"
          className="rounded-md p-1 text-v-muted hover:bg-v-hover"
          onClick={() => set((o) => ({ ...o, sheet: { kind: "settings" } }))}
        >
          <Settings size={14} />
        </HintButton>
      </div>
      {menu && (
        <VaultMenu
          x={menu.x}
          y={menu.y}
          close={() => setMenu(null)}
          onSync={() => set((o) => ({ ...o, sheet: { kind: "share", vault: menu.vault } }))}
          onSettings={() => set((o) => ({ ...o, sheet: { kind: "vault", id: menu.vault } }))}
        />
      )}
    </div>
  );
}

function VaultMenu({ x, y, close, onSync, onSettings }: { x: number; y: number; close: () => void; onSync: () => void; onSettings: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) {
        if (e.type === "contextmenu") e.preventDefault();
        close();
      }
    };
    // Listen from the next tick: the right-click that opened the menu is still
    // on its way up to the document when React runs this effect.
    const start = setTimeout(() => {
      document.addEventListener("mousedown", outside);
      document.addEventListener("contextmenu", outside);
    }, 0);
    return () => {
      clearTimeout(start);
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("contextmenu", outside);
    };
  }, [close]);
  useEscape("menu", close);
  const at = vaultMenuPosition(x, y, window.innerWidth, window.innerHeight);
  const entry = (label: string, icon: ReactNode, run: () => void) => (
    <button
      type="button"
      role="menuitem"
      className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-12 hover:bg-v-hover"
      onClick={() => {
        close();
        run();
      }}
    >
      {icon}
      {label}
    </button>
  );
  return (
    <div ref={box} role="menu" className="fixed z-50 w-[208px] rounded-lg border border-v-edge bg-v-card p-1 shadow-lg" style={at}>
      {entry("Sync & sharing…", <Cloud size={13} />, onSync)}
      {entry("Vault settings…", <Settings size={13} />, onSettings)}
    </div>
  );
}

function SyncStatusLine() {
  const { s } = useStore();
  const line = syncLine(s.sync, s.status);
  const refused = s.status?.refused ?? [];
  return (
    <div className="shrink-0 border-t border-v-edge px-3 py-2 text-11 text-v-muted" title={line.localOnly ? undefined : line.lastError ?? undefined}>
      {line.localOnly ? (
        <div className="flex items-center gap-1.5">
          <Laptop size={12} />
          On this Mac only
        </div>
      ) : (
        <>
          <div className="flex items-center gap-1.5">
            {line.connected ? (
              <>
                <Cloud size={12} className="text-v-ok" />
                Synced with {line.server}
              </>
            ) : (
              <>
                <CloudOff size={12} className="text-v-warn" />
                Offline · {line.server}
              </>
            )}
          </div>
          <div>{line.outbox > 0 ? outboxText(line.outbox) : `Last sync ${relativeTime(line.lastSyncAt)}`}</div>
          {line.deviceRecordWaiting ? <div className="mt-1 text-v-warn">{DEVICE_RECORD_WAITING}</div> : null}
        </>
      )}
      {refused.length > 0 && (
        <div className="mt-1 text-v-warn" title={refused.join("\n")}>
          Refused from the server: {refused[refused.length - 1]}
        </div>
      )}
    </div>
  );
}

function SheetHost() {
  const { s, set } = useStore();
  const close = () => set((o) => ({ ...o, sheet: null }));
  const sheet: Record<string, unknown> = s.sheet ?? {};
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  switch (s.sheet?.kind) {
    case "settings":
      return <SettingsSheet onClose={close} />;
    case "vault":
      return <VaultSheet id={text(sheet.id) || null} onClose={close} />;
    case "move":
      return <MoveSheet vault={text(sheet.vault)} id={text(sheet.id)} onClose={close} />;
    case "share":
      return <SyncSharingSheet key={text(sheet.vault)} vault={text(sheet.vault)} onClose={close} />;
    case "invitation":
      return <InvitationSheet vault={text(sheet.vault)} onClose={close} />;
    case "join-main":
      return <JoinMainSheet server={text(sheet.server) || null} onClose={close} />;
    case "merge":
      return (
        <MergeSheet
          vault={text(sheet.vault)}
          ids={Array.isArray(sheet.ids) ? (sheet.ids as string[]) : []}
          onClose={() => set((o) => ({ ...o, sheet: { kind: "duplicates" } }))}
        />
      );
    case "generator":
      return <GeneratorSheet onClose={close} />;
    case "duplicates":
      return <DuplicatesSheet onClose={close} />;
    default:
      return null;
  }
}

function DuplicatesSheet({ onClose }: { onClose: () => void }) {
  const { s, set } = useStore();
  const groups = s.duplicates;
  return (
    <Sheet
      title="Duplicate logins"
      subtitle="Logins for the same site and username, in the same vault. Found on this Mac."
      onClose={onClose}
    >
      {groups.length === 0 && <div className="text-12 text-v-muted">No duplicates.</div>}
      {groups.map((g) => (
        <div key={g.map((x) => x.id).join(",")} className="mb-2 flex items-center gap-2 rounded-lg border border-v-edge p-2">
          <div className="min-w-0 flex-1 truncate text-13">{duplicateGroupTitle(g)}</div>
          <button
            type="button"
            className="vbtn vbtn-primary"
            onClick={() => set((o) => ({ ...o, sheet: { kind: "merge", vault: g[0].vault, ids: g.map((x) => x.id) } }))}
          >
            <Combine size={13} /> Merge…
          </button>
        </div>
      ))}
    </Sheet>
  );
}
