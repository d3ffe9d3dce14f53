import { useEffect, useState } from "react";
import { Outside, shownText } from "../shared/outside-text";
import { Cloud, CloudOff, Laptop, Users, X } from "lucide-react";
import { api } from "../api";
import { ColourDot, ColourSwatch } from "../shared/atoms";
import { BusyButton, ErrorLine, useBusy } from "../shared/busy";
import { askConfirm, Sheet, SheetButtons } from "../shared/dialogs";
import { CODE_DIFFERENT_ACCOUNT, errorCode } from "../errors";
import { colourForText } from "../items/kinds";
import { useStore } from "../store";
import { PeopleSection } from "./sharing";
import {
  VAULT_COLOURS,
  VAULT_KINDS,
  canDeleteWith,
  copiedText,
  deleteStepText,
  itemsText,
  lastPathPart,
  moveKindLabel,
  placeOptions,
  placesNote,
  type PlacesAnswer,
} from "./sharing-model";

type VaultRow = { id: string; name: string; kind?: string; color?: string | null; sharing?: { owner?: boolean } };

export function VaultSheet({ id, onClose }: { id: string | null; onClose: () => void }) {
  const { s, set, loadItems, toast } = useStore();
  const vaults = s.vaults as VaultRow[];
  const row = id ? vaults.find((v) => v.id === id) ?? null : null;
  const [name, setName] = useState(row?.name ?? "");
  // A vault's own kind stays unless another is chosen ("other" is not offered).
  const [kind, setKind] = useState(row?.kind || "personal");
  const [colour, setColour] = useState(row?.color ?? "");
  const [deleting, setDeleting] = useState(false);
  const [typed, setTyped] = useState("");
  const { busy, error, setError, run } = useBusy();

  const save = () => {
    const trimmed = name.trim();
    if (!trimmed) {
      setError("Give the vault a name.");
      return;
    }
    run(async () => {
      if (id) {
        await api.vaultUpdate(id, { name: trimmed, kind, color: colour });
        toast("Vault saved");
      } else {
        const made = await api.vaultCreate({ name: trimmed, kind, color: colour || null });
        toast(`Made "${trimmed}"`);
        set((o) => ({ ...o, view: { kind: "vault", id: made.id }, selected: null, editing: null }));
      }
      await loadItems(true);
      onClose();
    });
  };

  const deleteVault = async (vault: string) => {
    const a = await api.vaultDelete(vault, typed.trim());
    set((o) => ({ ...o, view: { kind: "all" }, selected: null, editing: null }));
    await loadItems(true);
    toast(`Deleted. Backup: ${lastPathPart(a?.backup)}`);
    onClose();
  };
  const live = id ? s.items.filter((i: any) => i.vault === id && !i.deleted).length : 0;
  const sharedWithMe = !!row?.sharing && !row.sharing.owner;
  const first = vaults[0]?.id === id;

  return (
    <Sheet
      title={id ? "Vault settings" : "New vault"}
      subtitle={id ? undefined : "A vault has its own key. Only devices and people you give that key to can open it."}
      onClose={onClose}
      footer={<SheetButtons onCancel={onClose} action={id ? "Save" : "Make vault"} disabled={busy} onAction={save} />}
    >
      <div className="flex flex-col gap-3 text-12">
        <label className="block">
          <span className="mb-1 block text-v-muted">Name</span>
          <input
            autoFocus
            maxLength={80}
            className="vinput w-full"
            placeholder="Work, Router keys, Wallet…"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <span className="mt-1 block text-11 text-v-muted">
            The server sees the name, signed so it cannot change it. Everything else stays encrypted.
          </span>
        </label>
        <div>
          <div className="mb-1 text-v-muted">Colour</div>
          <div className="flex gap-2">
            {VAULT_COLOURS.map((c) => (
              <ColourSwatch
                key={c}
                colour={c}
                pressed={colour === c}
                className={`h-6 w-6 rounded-full ${colour === c ? "ring-2 ring-v-strong ring-offset-2 ring-offset-v-bg" : ""}`}
                onPick={() => setColour(c)}
              />
            ))}
          </div>
        </div>
        <div>
          <div className="mb-1 text-v-muted">Kind</div>
          {VAULT_KINDS.map((k) => (
            <label key={k.id} className="flex items-start gap-2 py-0.5">
              <input type="radio" name="vault-kind" className="mt-0.5" checked={kind === k.id} onChange={() => setKind(k.id)} />
              <span>
                <span className="text-v-strong">{k.label}</span>
                <span className="block text-11 text-v-muted">{k.text}</span>
              </span>
            </label>
          ))}
        </div>
        {id && (
          <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3">
            <div>{itemsText(live)}</div>
            {sharedWithMe ? (
              <div className="text-v-muted">Shared with you. Only its owner can rename or delete it.</div>
            ) : first ? (
              <div className="text-v-muted">The vault made at setup cannot be deleted.</div>
            ) : deleting ? (
              <div className="flex flex-col gap-2">
                <div>
                  {deleteStepText(live)}
                  <b>{row?.name}</b> to confirm.
                </div>
                <input aria-label="Vault name" className="vinput w-full" value={typed} onChange={(e) => setTyped(e.target.value)} />
                <div className="flex justify-end gap-2">
                  <button type="button" className="vbtn" onClick={() => (setDeleting(false), setTyped(""))}>
                    Keep it
                  </button>
                  <BusyButton busy={busy} run={run} tone="danger" disabled={!canDeleteWith(typed, row?.name ?? "")} work={() => deleteVault(id)}>
                    Delete for good
                  </BusyButton>
                </div>
              </div>
            ) : (
              <div>
                <button type="button" className="vbtn vbtn-danger" onClick={() => setDeleting(true)}>
                  Delete vault…
                </button>
              </div>
            )}
          </div>
        )}
        <ErrorLine text={error} />
      </div>
    </Sheet>
  );
}

export function MoveSheet({ vault, id, onClose }: { vault: string; id: string; onClose: () => void }) {
  const { s, set, loadItems, toast } = useStore();
  const vaults = s.vaults as VaultRow[];
  const targets = vaults.filter((v) => v.id !== vault);
  const [target, setTarget] = useState(targets[0]?.id ?? "");
  const { busy, error, run } = useBusy();
  const item = s.items.find((i: any) => i.vault === vault && i.id === id);
  const move = () =>
    run(async () => {
      const a = await api.moveItem(vault, id, target);
      await loadItems(true);
      toast(`Moved to ${vaults.find((v) => v.id === target)?.name ?? "the vault"}`);
      onClose();
      set((o) => ({ ...o, selected: a?.id ?? o.selected, editing: null }));
    });
  return (
    <Sheet
      title={`Move "${item?.title || "item"}"`}
      subtitle="Moving makes a new copy in the vault you pick, sealed with that vault's key. The old copy goes to Recently deleted with its history."
      onClose={onClose}
      footer={<SheetButtons onCancel={onClose} action="Move" disabled={busy || !target} onAction={move} />}
    >
      <div className="flex flex-col gap-1 text-12">
        {targets.length === 0 && <div className="text-v-muted">You have one vault. Make another one first.</div>}
        {targets.map((v) => (
          <label key={v.id} className="flex items-center gap-2 rounded-md px-2 py-1 hover:bg-v-hover">
            <input type="radio" name="move-target" checked={target === v.id} onChange={() => setTarget(v.id)} />
            <ColourDot colour={v.color || colourForText(v.id)} size={10} />
            <span className="min-w-0 flex-1 truncate">{v.name}</span>
            <span className="text-11 text-v-muted">{moveKindLabel(v.kind)}</span>
          </label>
        ))}
        <ErrorLine text={error} />
      </div>
    </Sheet>
  );
}

export function PlacesPanel({ vault, onPlaces }: { vault: string; onPlaces?: (p: PlacesAnswer) => void }) {
  const { set, toast } = useStore();
  const [answer, setAnswer] = useState<PlacesAnswer | null>(null);
  const [choice, setChoice] = useState("");
  const [offer, setOffer] = useState<string | null>(null);
  const { busy, error, setError, run } = useBusy();

  const load = async () => {
    try {
      const a = (await api.places(vault)) as PlacesAnswer;
      setAnswer(a);
      onPlaces?.(a);
    } catch (e) {
      setError(String((e as Error)?.message ?? e));
    }
  };
  useEffect(() => {
    load();
  }, [vault]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!answer) return <ErrorLine text={error} />;
  const changeable = !!answer.owner && !answer.shared;
  const places = answer.places ?? [];
  const options = placeOptions(answer);

  const add = async () => {
    setOffer(null);
    const place = choice;
    let failed: string | null = null;
    await run(async () => {
      try {
        const a = await api.placeAdd(vault, place);
        setChoice("");
        await load();
        toast(copiedText(a?.copied ?? 0));
      } catch (e) {
        failed = errorCode(e);
        throw e;
      }
    });
    if (failed === CODE_DIFFERENT_ACCOUNT) setOffer(place);
  };

  return (
    <div className="flex flex-col gap-2 text-12">
      <div className="font-semibold text-v-strong">Sync</div>
      {places.map((p) => (
        <div key={p.place} className="flex items-center gap-2">
          {p.kind === "local" ? (
            <Laptop size={14} />
          ) : p.connected ? (
            <Cloud size={14} className="text-v-ok" />
          ) : (
            <CloudOff size={14} className="text-v-warn" />
          )}
          <span className="min-w-0 flex-1">
            <Outside text={p.label} />
            {p.home && <span className="text-v-subtle"> · set up here</span>}
            {p.kind === "server" && !p.reachable && <span className="text-v-warn"> · this Mac is not set up for it</span>}
            {p.kind === "server" && p.reachable && !p.connected && <span className="text-v-warn"> · offline, catches up later</span>}
          </span>
          {changeable && places.length > 1 && (
            <button
              type="button"
              title="Stop keeping it here"
              aria-label="Stop keeping it here"
              className="rounded-md p-1 text-v-muted hover:bg-v-hover"
              disabled={busy}
              onClick={async () => {
                const ok = await askConfirm({
                  title: p.kind === "local" ? "Stop keeping it on this Mac?" : `Remove the copy on ${shownText(p.label)}?`,
                  text: "The other places keep it.",
                  ok: "Remove",
                  danger: true,
                });
                if (!ok) return;
                await run(async () => {
                  await api.placeRemove(vault, p.place);
                  await load();
                  toast("Removed from there");
                });
              }}
            >
              <X size={13} />
            </button>
          )}
        </div>
      ))}
      {changeable && options.length > 0 && (
        <div className="flex gap-2">
          <select aria-label="Also sync it to" className="vinput min-w-0 flex-1" value={choice} onChange={(e) => setChoice(e.target.value)}>
            <option value="">Also sync it to…</option>
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {shownText(o.label)}
              </option>
            ))}
          </select>
          <button type="button" className="vbtn" disabled={!choice || busy} onClick={add}>
            Add
          </button>
        </div>
      )}
      <div className="text-11 text-v-muted">{placesNote(answer)}</div>
      <ErrorLine text={error} />
      {offer !== null && (
        <div>
          <button
            type="button"
            className="vbtn vbtn-primary"
            onClick={() =>
              set((o) => ({
                ...o,
                sheet: { kind: "join-main", server: (answer.servers ?? []).find((x) => x.place === offer)?.id ?? null },
              }))
            }
          >
            Join that vault instead…
          </button>
        </div>
      )}
    </div>
  );
}

export function SyncSharingSheet({ vault, onClose }: { vault: string; onClose: () => void }) {
  const { s } = useStore();
  const [places, setPlaces] = useState<PlacesAnswer | null>(null);
  const name = (s.vaults as VaultRow[]).find((v) => v.id === vault)?.name ?? "vault";
  const onServer = (places?.places ?? []).some((p) => p.kind === "server");
  return (
    <Sheet
      wide
      title={`Sync & sharing: ${shownText(name)}`}
      subtitle="A vault starts on this Mac only. Sync it to a Telvar server to use it on your other devices, or to share it."
      onClose={onClose}
    >
      <div className="flex flex-col gap-3">
        <PlacesPanel vault={vault} onPlaces={setPlaces} />
        <div className="rounded-lg border border-v-edge bg-v-card p-3 text-12">
          <div className="mb-2 flex items-center gap-1.5 font-semibold text-v-strong">
            <Users size={13} /> Sharing
          </div>
          {!places ? (
            <div>…</div>
          ) : onServer ? (
            <PeopleSection vault={vault} onClose={onClose} />
          ) : (
            <div className="text-v-muted">Sync this vault to a Telvar server first. Then you can share it with people on that server.</div>
          )}
        </div>
      </div>
    </Sheet>
  );
}
