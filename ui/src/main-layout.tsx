import { KeyRound, Lock } from "lucide-react";
import { LetterAvatar } from "./atoms";
import { EmptyState } from "./dialogs";
import { ITEM_KINDS, colourForText, hostOf } from "./kinds";
import { useStore } from "./store";

// The open vault: the item list and the detail column.
export function MainLayout() {
  const { s, set, lockVault, toast } = useStore();
  const rows = s.items.filter((item) => !item.deleted);
  return (
    <div className="flex h-full">
      <div className="flex w-[280px] shrink-0 flex-col border-r border-v-edge bg-v-side">
        <div className="flex h-[var(--tb-bar)] min-h-10 shrink-0 items-center gap-2 px-3" data-drag-region>
          <div className="flex-1 text-13 font-semibold text-v-strong">All items</div>
          <button
            type="button"
            title="Lock (⇧⌘L)"
            aria-label="Lock"
            className="rounded-md p-1 text-v-muted hover:bg-v-hover"
            onClick={() => lockVault().catch((e) => toast(String(e?.message ?? e)))}
          >
            <Lock size={14} />
          </button>
        </div>
        <div className="scroll-thin min-h-0 flex-1 overflow-y-auto px-2 pb-2">
          {rows.length === 0 && <div className="p-3 text-12 text-v-subtle">Nothing here yet.</div>}
          {rows.map((item) => {
            const key = `${item.vault}/${item.id}`;
            const selected = s.selected === item.id;
            const host = hostOf(item.url);
            return (
              <button
                key={key}
                type="button"
                className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left ${
                  selected ? "bg-v-sel text-white" : "hover:bg-v-hover"
                }`}
                onClick={() => set((o) => ({ ...o, selected: item.id, editing: null }))}
              >
                <LetterAvatar text={item.title || ""} colour={colourForText(host || item.title || "")} />
                <div className="min-w-0 flex-1">
                  <div className="truncate text-13 font-medium">{item.title || "Untitled"}</div>
                  <div className={`truncate text-11 ${selected ? "text-white/80" : "text-v-muted"}`}>
                    {item.subtitle || ITEM_KINDS[item.kind]?.label || ""}
                  </div>
                </div>
              </button>
            );
          })}
        </div>
      </div>
      <div className="min-w-0 flex-1 bg-v-bg">
        <div className="tb-band" data-drag-region />
        <EmptyState
          icon={<KeyRound />}
          title="No item selected"
          text="Select an item to see it. Secrets stay hidden until you reveal them."
        />
      </div>
    </div>
  );
}
