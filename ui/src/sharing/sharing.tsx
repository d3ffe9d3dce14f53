import { useCallback, useEffect, useRef, useState } from "react";
import { AlertTriangle, Check, Search, Trash2, UserPlus, Users } from "lucide-react";
import { api, type Invitation, type Person } from "../api";
import { Badge, Switch } from "../shared/atoms";
import { BannerBand, bannerCard } from "../shared/banners";
import { ErrorLine, useBusy } from "../shared/busy";
import { askConfirm, Sheet, SheetButtons } from "../shared/dialogs";
import { errorText } from "../errors";
import { Outside, shownText } from "../shared/outside-text";
import { useStore } from "../store";
import { ROLE_LABELS, canShare, invitationSubtitle, roleChangedText } from "./sharing-model";

export const DIRECTORY_DELAY_MS = 200;

type Member = { account: string; name: string; me?: boolean; role: string; fingerprint?: string; verified?: boolean; left?: boolean };
type MemberList = {
  role: string;
  requireVerified?: boolean;
  orgRequires?: boolean;
  members?: Member[];
  removed?: { account: string; name: string }[];
};
type DirectoryPerson = { account: { accountId?: string } & Record<string, unknown>; name: string; email: string; contact?: string; words?: string[] };

export function SafetyWords({ words }: { words: string[] }) {
  return (
    <div className="grid grid-cols-3 gap-1.5">
      {words.map((w, i) => (
        <div key={i} className="rounded-md border border-v-edge bg-v-sunken px-2 py-1 text-center font-mono text-12">
          {w}
        </div>
      ))}
    </div>
  );
}

const someone = (name: string | undefined) => name || "Someone";

function RoleSelect({ value, onChange }: { value: string; onChange: (role: "editor" | "viewer") => void }) {
  return (
    <select aria-label="Role" className="vinput" value={value} onChange={(e) => onChange(e.target.value as "editor" | "viewer")}>
      <option value="editor">{ROLE_LABELS.editor}</option>
      <option value="viewer">{ROLE_LABELS.viewer}</option>
    </select>
  );
}

export function PeopleSection({ vault, onClose }: { vault: string; onClose: () => void }) {
  const { s, loadItems, toast } = useStore();
  const [list, setList] = useState<MemberList | null>(null);
  const [query, setQuery] = useState("");
  const [people, setPeople] = useState<DirectoryPerson[] | null>(null);
  const [chosen, setChosen] = useState<DirectoryPerson | null>(null);
  const [role, setRole] = useState<"editor" | "viewer">("editor");
  const [ticked, setTicked] = useState(false);
  const { busy, error, setError, run } = useBusy();
  const latest = useRef(0);

  const load = () =>
    api
      .members(vault)
      .then((a) => setList(a as MemberList))
      .catch((e) => setError(errorText(e)));
  useEffect(() => {
    setList(null);
    load();
  }, [vault]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const ask = ++latest.current;
    const timer = setTimeout(() => {
      setPeople(null);
      api
        .directory(query)
        .then((a: any) => ask === latest.current && setPeople(a?.people ?? []))
        .catch((e) => ask === latest.current && setError(errorText(e)));
    }, DIRECTORY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, setError]);

  const owner = !list || list.role === "owner";
  const required = !list || !!list.requireVerified;
  const members = list?.members ?? [];
  const memberIds = new Set(members.map((m) => m.account));
  const vaultName = (s.vaults as { id: string; name: string }[]).find((v) => v.id === vault)?.name ?? "";

  const share = () =>
    run(async () => {
      if (!chosen) return;
      const person: Person = { account: chosen.account, name: chosen.name, email: chosen.email };
      if (ticked) await api.contactPin(person, true);
      await api.share(vault, [{ person, role }]);
      toast(`Shared with ${shownText(chosen.name)}`);
      setChosen(null);
      setTicked(false);
      await load();
      await loadItems(true);
    });

  return (
    <div className="flex flex-col gap-2 text-12">
      <div className="flex items-center gap-1.5 font-semibold text-v-strong">
        <Users size={13} /> People in this vault
      </div>
      {members.map((m) => {
        const name = someone(m.name);
        const shown = shownText(name);
        const manage = owner && !m.me && m.role !== "owner";
        return (
          <div key={m.account} className="flex items-center gap-2">
            <div className="min-w-0 flex-1">
              <div>
                <Outside text={name} />
                {m.me && <span className="text-v-muted"> (you)</span>}
              </div>
              <div className="font-mono text-10 text-v-muted">{m.fingerprint}</div>
            </div>
            {m.left && <Badge tone="warn">Left</Badge>}
            {!m.me &&
              (m.verified ? (
                <Badge tone="ok" icon={<Check size={10} />}>
                  Verified
                </Badge>
              ) : (
                <Badge tone="warn" icon={<AlertTriangle size={10} />}>
                  Words not compared
                </Badge>
              ))}
            {manage ? (
              <>
                <RoleSelect
                  value={m.role}
                  onChange={(r) =>
                    run(async () => {
                      await api.memberRole(vault, m.account, r);
                      await load();
                      toast(roleChangedText(name, r));
                    })
                  }
                />
                <button
                  type="button"
                  title={`Remove ${shown}`}
                  aria-label={`Remove ${shown}`}
                  className="rounded-md p-1 text-v-muted hover:bg-v-hover"
                  disabled={busy}
                  onClick={async () => {
                    const ok = await askConfirm({
                      title: `Remove ${shown}?`,
                      text: `Everyone else gets a new key for this vault. ${shown} keeps what they already saw: change those passwords if that matters.`,
                      ok: "Remove",
                      danger: true,
                    });
                    if (!ok) return;
                    await run(async () => {
                      await api.memberRemove(vault, m.account);
                      await load();
                      await loadItems(true);
                      toast(`${shown} removed. The vault has a new key.`);
                    });
                  }}
                >
                  <Trash2 size={13} />
                </button>
              </>
            ) : (
              <span className="text-v-muted">{ROLE_LABELS[m.role] ?? m.role}</span>
            )}
          </div>
        );
      })}
      {(list?.removed ?? []).length > 0 && (
        <div className="text-v-muted">Removed: {list!.removed!.map((r) => shownText(r.name || "someone")).join(", ")}</div>
      )}
      {owner && (
        <>
          <div className="mt-1 flex items-center gap-1.5 font-semibold text-v-strong">
            <UserPlus size={13} /> Add someone
          </div>
          <div className="relative">
            <Search size={13} className="pointer-events-none absolute top-1/2 left-2 -translate-y-1/2 text-v-subtle" />
            <input
              className="vinput w-full"
              style={{ paddingLeft: 26 }}
              placeholder="Name or email"
              aria-label="Name or email"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </div>
          <div className="scroll-thin max-h-[160px] overflow-y-auto">
            {people === null ? (
              <div className="text-v-muted">Looking…</div>
            ) : people.length === 0 ? (
              <div className="text-v-muted">Nobody found. People need Telvar Vault set up before you can share with them.</div>
            ) : (
              people
                .filter((p) => !memberIds.has(p.account?.accountId ?? ""))
                .map((p) => {
                  const on = !!chosen && chosen.account?.accountId === p.account?.accountId;
                  return (
                  <button
                    key={p.account?.accountId ?? p.email}
                    type="button"
                    className={`flex w-full items-center gap-2 rounded-md px-2 py-1 text-left ${on ? "bg-v-sel text-white" : "hover:bg-v-hover"}`}
                    onClick={() => {
                      setChosen(p);
                      setTicked(false);
                    }}
                  >
                    <Outside text={p.name} />
                    <Outside className={on ? "text-white/80" : "text-v-muted"} text={p.email} />
                    {p.contact === "verified" && <Badge tone="ok">Verified</Badge>}
                    {p.contact === "changed" && <Badge tone="danger">Keys changed</Badge>}
                  </button>
                  );
                })
            )}
          </div>
          {chosen && (
            <div className="flex flex-col gap-2 rounded-md border border-v-edge p-2">
              {chosen.contact === "changed" && (
                <div className="text-v-danger">
                  <Outside text={chosen.name} />'s keys are not the ones you checked before. They may have set up Telvar Vault again, or someone is pretending to be
                  them. Compare the words again before you go on.
                </div>
              )}
              {chosen.contact !== "verified" && (
                <>
                  <div>
                    Ask <Outside text={chosen.name} /> to open <b>Share</b> on their side, or read these to each other on a Telvar call, in person, or by message.
                    The six words must match.
                  </div>
                  <SafetyWords words={chosen.words ?? []} />
                  <label className="flex items-center gap-2">
                    <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
                    The words match
                  </label>
                  {!required && !ticked && (
                    <div className="text-11 text-v-muted">
                      This vault lets you share without comparing. Telvar Vault keeps <Outside text={chosen.name} />'s keys and warns you if they change.
                    </div>
                  )}
                </>
              )}
              <div className="flex items-center justify-end gap-2">
                <RoleSelect value={role} onChange={setRole} />
                <button
                  type="button"
                  className="vbtn vbtn-primary"
                  disabled={!canShare({ busy, required, contact: chosen.contact, ticked })}
                  onClick={share}
                >
                  Share
                </button>
              </div>
            </div>
          )}
          {list && (
            <label className="flex items-center gap-3">
              <span className="min-w-0 flex-1">
                <span className="block text-v-strong">Compare safety words before sharing</span>
                <span className="block text-11 text-v-muted">
                  {list.orgRequires
                    ? "Your organisation requires this for every shared vault."
                    : "On by default. It proves you have the right person's keys, not ones the server swapped in."}
                </span>
              </span>
              <Switch
                label="Compare safety words before sharing"
                on={!!list.requireVerified}
                disabled={!!list.orgRequires || busy}
                onChange={(on) =>
                  run(async () => {
                    await api.requireVerified(vault, on);
                    await load();
                  })
                }
              />
            </label>
          )}
        </>
      )}
      {list && !owner && (
        <div className="flex items-center gap-2">
          <div className="min-w-0 flex-1">
            You {list.role === "editor" ? "can edit" : "can view"} this vault. Only its owner can change who is in it.
          </div>
          <button
            type="button"
            className="vbtn vbtn-danger"
            disabled={busy}
            onClick={async () => {
              const ok = await askConfirm({
                title: `Leave "${shownText(vaultName)}"?`,
                text: "It leaves all your devices. Its owner can share it with you again.",
                ok: "Leave",
                danger: true,
              });
              if (!ok) return;
              await run(async () => {
                await api.leave(vault);
                await loadItems(true);
                toast("You left the vault");
                onClose();
              });
            }}
          >
            Leave vault
          </button>
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

export function InvitationsBanner() {
  const { s, set, onPoll } = useStore();
  const [rows, setRows] = useState<Invitation[]>([]);
  const latest = useRef(0);
  const ask = useCallback(() => {
    const asked = ++latest.current;
    api
      .invitations()
      .then((a: any) => asked === latest.current && setRows(a?.invitations ?? []))
      .catch(() => asked === latest.current && setRows([]));
  }, []);
  useEffect(ask, [ask, s.items, s.sheet]);
  // Asked again after every refresh poll too: a new invitation leaves the item
  // list and the poll's answer as they were.
  useEffect(() => onPoll(ask), [onPoll, ask]);
  if (rows.length === 0) return null;
  return (
    <BannerBand label="Invitations">
      {rows.map((r) => (
        <div key={r.vault} className={`flex items-center gap-2 ${bannerCard}`}>
          <Users size={14} className="shrink-0 text-v-brand" />
          <div className="min-w-0 flex-1">
            <b>
              <Outside text={someone(r.owner?.name)} />
            </b>{" "}
            shared{" "}
            <b>
              <Outside text={r.vaultName ?? "a vault"} />
            </b>{" "}
            with you
            <span className="text-v-muted">{r.role === "viewer" ? " · can view" : " · can edit"}</span>
          </div>
          <button type="button" className="vbtn vbtn-primary" onClick={() => set((o) => ({ ...o, sheet: { kind: "invitation", vault: r.vault } }))}>
            Review
          </button>
        </div>
      ))}
    </BannerBand>
  );
}

export function InvitationSheet({ vault, onClose }: { vault: string; onClose: () => void }) {
  const { set, loadItems, toast } = useStore();
  const [inv, setInv] = useState<Invitation | null>(null);
  const [ticked, setTicked] = useState(false);
  const { busy, error, run } = useBusy();
  useEffect(() => {
    let alive = true;
    api
      .invitations()
      .then((a) => alive && setInv((a?.invitations ?? []).find((i) => i.vault === vault) ?? null))
      .catch(() => alive && setInv(null));
    return () => {
      alive = false;
    };
  }, [vault]);
  if (!inv) return null;
  const ownerName = inv.owner?.name;
  return (
    <Sheet
      title={`${shownText(someone(ownerName))} shared "${shownText(inv.vaultName ?? "a vault")}"`}
      subtitle={invitationSubtitle(inv.people, inv.role)}
      onClose={onClose}
      footer={
        <SheetButtons
          cancel="Decline"
          cancelDisabled={busy}
          onCancel={() =>
            run(async () => {
              await api.leave(inv.vault);
              toast("Declined");
              onClose();
            })
          }
          action="Accept"
          disabled={busy || (!!inv.requireVerified && !ticked)}
          onAction={() =>
            run(async () => {
              await api.accept(inv.vault, ticked);
              await loadItems(true);
              toast("Added to your vaults");
              onClose();
              set((o) => ({ ...o, view: { kind: "vault", id: inv.vault }, selected: null, editing: null }));
            })
          }
        />
      }
    >
      <div className="flex flex-col gap-2 text-12">
        <div>
          Before you accept, check that this really came from <Outside text={ownerName || "them"} />: compare these six words on a Telvar call, in person, or by
          message. They see the same words on their side.
        </div>
        <SafetyWords words={inv.words ?? []} />
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
          The words match
        </label>
        <div className="text-v-muted">
          {inv.requireVerified
            ? "This vault needs the words compared before you can accept."
            : "You can accept without comparing. Telvar Vault keeps their keys and warns you if they change."}
        </div>
        <div className="font-mono text-10 text-v-muted">Owner key {inv.owner?.fingerprint}</div>
        <ErrorLine text={error} />
      </div>
    </Sheet>
  );
}
