import { useEffect, useState } from "react";
import { shownText } from "../shared/outside-text";
import { AlertTriangle, Check, KeyRound, Laptop, Link2 } from "lucide-react";
import { api, type LinkRequest } from "../api";
import { Badge } from "../shared/atoms";
import { BannerBand, bannerCard, usePolledRows } from "../shared/banners";
import { BusyButton, buttonClass, useBusy } from "../shared/busy";
import { relativeTime } from "../items/kinds";
import { useStore } from "../store";
import { WordGrid } from "../start/join";
import { AddressLine } from "./approval-views";
import {
  captureChoice,
  captureHeading,
  captureSaveArgs,
  isUnrelated,
  itemKey,
  lookAlikeWarning,
  NEW_MAC_CHANGED,
  newMacName,
  newMacToast,
  sameLinkRequest,
  pageEntry,
  pageEntryLabel,
  scopeLabel,
} from "./approvals-model";

export const CAPTURES_POLL_MS = 2500;
export const PAGES_POLL_MS = 3000;
export const LINK_REQUESTS_POLL_MS = 5000;


export function CapturesBanner() {
  const { loadItems, toast } = useStore();
  const [rows, drop] = usePolledRows(api.captures, CAPTURES_POLL_MS, (a) => a?.captures, (c) => c.id);
  const [picks, setPicks] = useState<Record<string, string>>({});
  const { busy, error, run } = useBusy();
  if (rows.length === 0) return null;
  return (
    <BannerBand label="Captured logins" error={error}>
      {rows.map((c) => {
        const chosen = captureChoice(c, picks[c.id]);
        const writable = (c.matches ?? []).filter((m) => m.writable);
        const save = async () => {
          const { vault, item } = captureSaveArgs(chosen);
          const a = await api.captureSave(c.id, vault, item);
          drop(c.id);
          await loadItems(true);
          toast(`${a?.updated ? "Updated" : "Saved"} ${a?.saved ?? ""}`);
        };
        return (
          <div key={c.id} className={bannerCard}>
            <div className="flex items-start gap-2">
              <KeyRound size={14} className="mt-0.5 shrink-0 text-v-brand" />
              <div className="min-w-0 flex-1">
                <div className="font-semibold text-v-strong">{captureHeading(c)}</div>
                <AddressLine address={c.address} />
              </div>
              {c.newPassword && <Badge>New password</Badge>}
              <span className="text-11 text-v-muted">{relativeTime(c.at)}</span>
            </div>
            <div className="mt-2 flex flex-wrap items-center gap-2">
              <select
                aria-label="Save to"
                className="vinput min-w-0 flex-1"
                value={chosen}
                onChange={(e) => setPicks((p) => ({ ...p, [c.id]: e.target.value }))}
              >
                {writable.map((m) => (
                  <option key={itemKey(m.vault, m.id)} value={itemKey(m.vault, m.id)}>
                    Update {shownText(m.title)}
                    {m.username ? ` · ${shownText(m.username)}` : ""}
                  </option>
                ))}
                {(c.vaults ?? []).map((v) => (
                  <option key={v.id} value={`new:${v.id}`}>
                    New login in {v.name}
                  </option>
                ))}
              </select>
              <BusyButton busy={busy} run={run} work={() => api.captureDismiss(c.id).then(() => drop(c.id))}>
                Not now
              </BusyButton>
              <BusyButton busy={busy} run={run} tone="primary" work={save}>
                {chosen.startsWith("new:") ? "Save" : "Update"}
              </BusyButton>
            </div>
          </div>
        );
      })}
    </BannerBand>
  );
}

export function AddPageBanner() {
  const { set, loadItems, toast } = useStore();
  const [rows, drop] = usePolledRows(api.pages, PAGES_POLL_MS, (a) => a?.pages, (p) => p.id);
  const [picks, setPicks] = useState<Record<string, string>>({});
  const [scopes, setScopes] = useState<Record<string, string>>({});
  const [armed, setArmed] = useState<string | null>(null);
  const { busy, error, run } = useBusy();
  if (rows.length === 0) return null;
  return (
    <BannerBand label="Pages to add" error={error}>
      {rows.map((p) => {
        const a = p.address ?? {};
        const writable = (p.entries ?? []).filter((e) => e.writable);
        const entry = pageEntry(p, picks[p.id]);
        const scope = scopes[p.id] ?? "domain";
        const unrelated = isUnrelated(entry);
        const warning = armed === p.id && unrelated;
        const add = () => {
          if (!entry) return;
          if (unrelated && !warning) {
            setArmed(p.id);
            return;
          }
          run(async () => {
            const r = await api.pageAdd(p.id, p.url, entry.vault, entry.id, scope, unrelated);
            drop(p.id);
            if (armed === p.id) setArmed(null);
            await loadItems(true);
            toast(r?.added ? `Added to ${shownText(entry.title)}` : `${shownText(entry.title)} already has it`);
          });
        };
        const newLogin = async () => {
          const id = (await api.pageNew(p.id, p.url, p.title, null))?.id;
          drop(p.id);
          await loadItems(true);
          if (id) set((o) => ({ ...o, selected: id, editing: { id } }));
        };
        return (
          <div key={p.id} className={bannerCard}>
            <div className="flex items-start gap-2">
              <Link2 size={14} className="mt-0.5 shrink-0 text-v-brand" />
              <div className="min-w-0 flex-1">
                <div className="font-semibold text-v-strong">Add this page from {p.browser || "your browser"}</div>
                <AddressLine address={a} />
                {a.insecure && (
                  <div className="flex items-center gap-1 text-v-warn">
                    <AlertTriangle size={12} /> This page is not encrypted (http). Do not type a password into it.
                  </div>
                )}
              </div>
            </div>
            <div className="mt-2 flex flex-wrap items-center gap-2">
              <select
                aria-label="Entry"
                className="vinput min-w-48 flex-1"
                value={entry ? itemKey(entry.vault, entry.id) : ""}
                onChange={(e) => {
                  setPicks((o) => ({ ...o, [p.id]: e.target.value }));
                  if (armed === p.id) setArmed(null);
                }}
              >
                {writable.length === 0 ? (
                  <option value="">No entries</option>
                ) : (
                  writable.map((e) => (
                    <option key={itemKey(e.vault, e.id)} value={itemKey(e.vault, e.id)}>
                      {pageEntryLabel(e)}
                    </option>
                  ))
                )}
              </select>
              <select
                aria-label="Scope"
                className="vinput"
                value={scope}
                onChange={(e) => setScopes((o) => ({ ...o, [p.id]: e.target.value }))}
              >
                {["domain", "host", "exact"].map((k) => (
                  <option key={k} value={k}>
                    {scopeLabel(k, a)}
                  </option>
                ))}
              </select>
            </div>
            {warning && entry && <div className="mt-2 text-v-warn">{lookAlikeWarning(entry, a.domain ?? "")}</div>}
            <div className="mt-2 flex justify-end gap-2">
              <BusyButton busy={busy} run={run} work={() => api.pageDismiss(p.id).then(() => drop(p.id))}>
                Dismiss
              </BusyButton>
              <BusyButton busy={busy} run={run} work={newLogin}>
                New login
              </BusyButton>
              <button type="button" className={buttonClass(warning ? "danger" : "primary")} disabled={busy || !entry} onClick={add}>
                {warning ? "Add it anyway" : "Add to entry"}
              </button>
            </div>
          </div>
        );
      })}
    </BannerBand>
  );
}

export function NewMacBanner() {
  const { toast } = useStore();
  const [rows, drop] = usePolledRows(api.linkRequests, LINK_REQUESTS_POLL_MS, (a) => a?.requests, (r) => r.linkId);
  // The request whose words the person is comparing, as it was when its view
  // opened: polls never change the words on screen or the check sent back.
  const [open, setOpen] = useState<LinkRequest | null>(null);
  // An approved request whose confirmation words the person types on the new Mac.
  const [approved, setApproved] = useState<LinkRequest | null>(null);
  const { busy, error, run } = useBusy();
  const listed = open ? rows.find((r) => r.linkId === open.linkId) : undefined;
  const changed = !!open && !!listed && !sameLinkRequest(open, listed);
  useEffect(() => {
    if (!changed) return;
    setOpen(null);
    toast(NEW_MAC_CHANGED);
  }, [changed, toast]);
  // A request that is no longer listed takes its view with it.
  const gone = !!open && !listed;
  useEffect(() => {
    if (gone) setOpen(null);
  }, [gone]);
  if (rows.length === 0 && !approved) return null;
  const shownOpen = open && listed && !changed ? open : null;
  const approve = async (compared: LinkRequest) => {
    await api.linkApprove(compared.linkId, compared.check);
    drop(compared.linkId);
    setOpen(null);
    setApproved(compared);
    toast(newMacToast(compared.label));
  };
  return (
    <BannerBand label="New Mac requests" error={error}>
      {approved && (
        <div className={bannerCard}>
          <div className="flex flex-col gap-2">
            <div>
              On <b>{newMacName(approved.label)}</b>, type these four words to finish setting it up:
            </div>
            <div className="font-mono text-v-strong" data-testid="link-confirm">
              {(approved.confirm ?? []).join(" ")}
            </div>
            <div className="flex justify-end">
              <button type="button" className="vbtn" onClick={() => setApproved(null)}>
                Done
              </button>
            </div>
          </div>
        </div>
      )}
      {rows.map((r) => (
        <div key={r.linkId} className={bannerCard}>
          <div className="flex items-center gap-2">
            <Laptop size={14} className="shrink-0 text-v-brand" />
            <div className="min-w-0 flex-1">
              <b>{newMacName(r.label)}</b> wants to open your vault
            </div>
            {shownOpen?.linkId !== r.linkId && (
              <button type="button" className="vbtn vbtn-primary" onClick={() => setOpen(r)}>
                Add a new Mac…
              </button>
            )}
            <BusyButton busy={busy} run={run} work={() => api.linkDecline(r.linkId).then(() => drop(r.linkId))}>
              Not me
            </BusyButton>
          </div>
          {shownOpen?.linkId === r.linkId && (
            <div className="mt-2 flex flex-col gap-2 rounded-md border border-v-edge p-2">
              <div>Check that the new Mac shows these six words. If they differ, choose Not me.</div>
              <WordGrid words={shownOpen.words ?? []} />
              <div className="flex justify-end gap-2">
                <button type="button" className="vbtn" onClick={() => setOpen(null)}>
                  Back
                </button>
                <BusyButton busy={busy} run={run} tone="primary" work={() => approve(shownOpen)}>
                  <Check size={13} /> The words match
                </BusyButton>
              </div>
            </div>
          )}
        </div>
      ))}
    </BannerBand>
  );
}
