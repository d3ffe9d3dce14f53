import { invokeCommand } from "./invoke";

// Requests from AI chats, the browser and the pages the person asked to add.
// `port` is ":N" when the page is on a port other than its scheme's own.
export type Address = { scheme?: string; sub?: string; domain?: string; port?: string; path?: string; insecure?: boolean };
export type VaultOption = { id: string; name: string; shared?: boolean };
export type Candidate = { vault: string; id: string; title: string; username?: string; match?: number; shared?: boolean };
export type CardOption = { vault: string; id: string; title: string; last4: string; limit?: string; match?: number };
export type AppFillRequest = {
  requestId: string;
  chatTitle: string;
  app: string;
  site: string;
  purpose?: string;
  field: string;
  sensitive?: boolean;
  allowed?: boolean;
  candidates?: Candidate[];
};
export type BrowserRequest = {
  kind: "browser";
  requestId: string;
  action: string;
  chatTitle: string;
  purpose?: string;
  sensitive?: boolean;
  site?: string;
  page?: { title?: string; address?: Address };
  pageError?: string;
  candidates?: Candidate[];
  cards?: CardOption[];
  keyEntry?: { vault: string; item?: string | null; title: string; isNew?: boolean };
  keyName?: string;
  cardPart?: string;
  defaults?: { logins?: string | null; keys?: string | null; wallet?: string | null };
  vaults?: VaultOption[];
  card?: {
    rampConnected?: boolean;
    base?: string;
    limitCents?: number | null;
    interval?: string;
    sandbox?: boolean;
    existing?: string;
  };
  hours?: number;
  actions?: string[];
  sites?: string[];
};
// Captured logins.
export type Capture = {
  id: string;
  username?: string;
  address?: Address;
  newPassword?: boolean;
  at?: number;
  matches?: { vault: string; id: string; title: string; username?: string; sameUser?: boolean; writable?: boolean }[];
  vaults?: { id: string; name: string }[];
  defaultVault?: string | null;
};
// Pages the person asked to add from the browser.
export type PageEntry = {
  vault: string;
  id: string;
  title: string;
  username?: string;
  sites?: string[];
  matches?: boolean;
  already?: boolean;
  writable?: boolean;
};
export type VisitedPage = { id: string; url: string; title: string; browser?: string; address?: Address; entries?: PageEntry[] };

export type ViewRect = { x: number; y: number; w: number; h: number };
export type Rule = { match: string; pattern: string };
export type FieldArg = { name: string; value: string; kind: string };
export type SaveArgs = {
  vault?: string | null;
  item: string | null;
  kind: string;
  fields: FieldArg[];
  delete?: boolean;
  resolveConflict?: boolean;
  base?: string[];
};
export type SecurityArgs = { oldAfterDays: number | null; noTotp: boolean };
export type MergeArgs = { vault: string; keep: string; ids: string[]; picks: Record<string, string> };
export type VaultArgs = { name: string; kind: string; color?: string | null };
export type ConnectArgs = {
  clientId: string;
  clientSecret: string;
  sandbox: boolean;
  userEmail: string;
  defaultLimitCents: number;
  maxLimitCents: number;
  vault: string;
};
export type BackupSettingsArgs = { dir?: string | null; intervalDays?: number | null; keep?: number | null };
export type Choice = {
  vault?: string;
  item?: string;
  again?: boolean;
  limitCents?: number | null;
  hours?: number;
  actions?: string[];
  sites?: string[];
};
export type Options = Record<string, unknown>;
export type Prefs = Record<string, unknown>;
export type Person = { account: unknown; name: string; email: string };

export type ServerRow = { id: string; label?: string | null; connected?: boolean };
export type Phase = "agent-missing" | "no-account" | "locked" | "unlocked";
export type Status = {
  phase: Phase;
  error?: string;
  platform?: string;
  servers?: ServerRow[];
  server?: string | null;
  localOnly?: boolean;
  connected?: boolean;
  lastSyncAt?: number | null;
  lastError?: string | null;
  outbox?: number;
  serverAccountMismatch?: boolean;
  serverHasNoAccount?: boolean;
  deviceRecordWaiting?: boolean;
  touchIdAvailable?: boolean;
  secureEnclave?: boolean;
  touchIdOn?: boolean;
  unlockMode?: "owner" | "password";
  deviceKey?: string;
  secretKeyOnDevice?: boolean;
  lockedBecause?: string | null;
  fillsWaiting?: number;
  draftsWaiting?: number;
  refused?: string[];
};
export type EmergencyKit = {
  recoveryPhrase: string;
  server?: string;
  device: string;
  createdAt: number;
  touchId?: boolean;
  touchIdError?: string;
};
// The rows of the list, the vaults and the security report.
export type ItemRow = {
  id: string;
  vault: string;
  kind: string;
  title?: string | null;
  subtitle?: string | null;
  username?: string | null;
  url?: string | null;
  deleted?: boolean;
  hasTotp?: boolean;
  keys?: number;
  conflict?: boolean;
  brand?: string | null;
  look?: string | null;
};
export type VaultRow = { id: string; name: string; kind?: string; color?: string | null; sharing?: { role?: string } };
export type Finding = { id: string; vault: string; level: string; detail?: string | null };
export type ListAnswer = { items: ItemRow[] };
export type VaultsAnswer = { vaults: VaultRow[] };
export type SecurityAnswer = { findings: Finding[] };
// Groups of items that look like one another.
export type DuplicateRow = { vault: string; id: string; title?: string };
export type DuplicatesAnswer = { groups: DuplicateRow[][] };
// A refresh poll: the sync figures when the vault is still open.
export type RefreshAnswer = {
  locked: boolean;
  localOnly?: boolean;
  connected?: boolean | null;
  lastSyncAt?: number | null;
  lastError?: string | null;
  outbox?: number;
  deviceRecordWaiting?: boolean;
};
export type DeviceLink = { qr: string; words: string[]; expiresAt: number };
export type LinkAccount = { accountId: string; name?: string; fingerprint: string };
export type LinkProgress = { done?: boolean; answered?: boolean; account?: LinkAccount; touchIdError?: string };
export type UnlockAnswer = { canSwitchToOwner?: boolean; repairedOwnerUnlock?: boolean };
export type TotpAnswer = { code: string; remaining: number; period: number };
export type DeviceRow = {
  deviceId: string;
  label: string;
  platform: string;
  createdAt: number;
  revokedAt: number | null;
  verified: boolean;
  problem: string | null;
};
export type DevicesAnswer = { devices: DeviceRow[]; thisDevice: string };
export type GrantRow = { id: string; chat: string; actions?: string[]; sites?: string[]; until: number | null; uses?: number; last?: string };
export type GrantsAnswer = { grants: GrantRow[]; screenLocked?: boolean };
export type BrowserSettingsAnswer = {
  loginsVault: string | null;
  keysVault: string | null;
  walletVault: string | null;
  resolved?: { logins?: string | null; keys?: string | null; wallet?: string | null };
  vaults?: { id: string; name: string; shared?: boolean }[];
};
export type ExtensionRow = { browser?: string; version?: string; since?: number; verified?: boolean };
export type ExtBrowsersAnswer = { browsers: ExtensionRow[] };
export type Invitation = {
  vault: string;
  vaultName?: string;
  owner?: { name?: string; fingerprint?: string };
  role: string;
  people: number;
  requireVerified?: boolean;
  words?: string[];
};
export type InvitationsAnswer = { invitations: Invitation[] };
export type TimelineEvent = { rev: string; kind: string; changed?: string[]; removed?: string[]; at?: number; deviceLabel?: string };
export type TimelineAnswer = { events: TimelineEvent[] };
export type LinkRequest = { linkId: string; label?: string; words?: string[]; check?: unknown; confirm?: string[] };
export type LinkRequestsAnswer = { requests: LinkRequest[] };
export type FillRequestsAnswer = { requests: (AppFillRequest | BrowserRequest)[] };
export type CapturesAnswer = { captures: Capture[] };
export type PagesAnswer = { pages: VisitedPage[] };
export type SavedAnswer = { saved: string; updated: boolean };
export type PageAddAnswer = { added: boolean };
export type NewItemAnswer = { vault: string; id: string | null };
export type AssistPreview = { system: string; prompt: string };
export type AssistAnswer = { keep: string; picks: Record<string, string>; reason: string; model?: string };
export type MergeApplyAnswer = { copied: number; backup: string; touchIdError?: string | null };
export type EnvCopyAnswer = { count: number; problems: string[] };
export type BackupAnswer = { path: string };
export type ImportAnswer = { imported: number; skipped: number; source: string };
export type RestoreAnswer = { imported: number; skipped: number };
export type ForgetAnswer = { notRevoked: string | null };
export type VaultDeleteAnswer = { backup: string };
export type PlaceAddAnswer = { copied: number };
export type GeneratedAnswer = { value: string; bits: number };

export const DEFAULT_GENERATOR_OPTIONS = {
  kind: "password",
  length: 24,
  upper: true,
  lower: true,
  digits: true,
  symbols: true,
  minDigits: 1,
  minSymbols: 1,
  avoidAmbiguous: true,
  words: 5,
  separator: "-",
  capitalize: true,
  addNumber: true,
  userKind: "plus",
  catchallDomain: "",
} as const;

const call = invokeCommand;

// One method per backend command. The command name is "vault_" and the method
// name in snake case, except that "TouchId" is one word.
export const api = {
  status: () => call<Status>("vault_status"),
  selectServer: (serverId: string) => call("vault_select_server", { serverId }),
  setup: () => call<EmergencyKit>("vault_setup"),
  linkStart: () => call<DeviceLink>("vault_link_start"),
  linkPoll: (confirm?: string) => call<LinkProgress>("vault_link_poll", confirm === undefined ? undefined : { confirm }),
  linkCancel: () => call("vault_link_cancel"),
  linkRequests: () => call<LinkRequestsAnswer>("vault_link_requests"),
  linkApprove: (linkId: string, check: unknown) => call("vault_link_approve", { linkId, check }),
  linkDecline: (linkId: string) => call("vault_link_decline", { linkId }),
  fillRequests: () => call<FillRequestsAnswer>("vault_fill_requests"),
  fillApprove: (requestId: string, vault: string, item: string, confirmedTwice: boolean, allow: boolean) =>
    call("vault_fill_approve", { requestId, vault, item, confirmedTwice, allow }),
  fillDecline: (requestId: string) => call("vault_fill_decline", { requestId }),
  agentAccess: () => call("vault_agent_access"),
  agentRevoke: (chatId: string) => call("vault_agent_revoke", { chatId }),
  browserApprove: (requestId: string, choice: Choice) => call("vault_browser_approve", { requestId, choice }),
  browserDecline: (requestId: string) => call("vault_browser_decline", { requestId }),
  grants: () => call<GrantsAnswer>("vault_grants"),
  grantRevoke: (id: string) => call("vault_grant_revoke", { id }),
  captures: () => call<CapturesAnswer>("vault_captures"),
  captureSave: (id: string, vault: string, item: string | null) => call<SavedAnswer>("vault_capture_save", { id, vault, item }),
  captureDismiss: (id: string) => call("vault_capture_dismiss", { id }),
  browserSettings: () => call<BrowserSettingsAnswer>("vault_browser_settings"),
  extBrowsers: () => call<ExtBrowsersAnswer>("vault_ext_browsers"),
  browserSettingsSet: (loginsVault: string | null, keysVault: string | null, walletVault: string | null) =>
    call("vault_browser_settings_set", { loginsVault, keysVault, walletVault }),
  rampStatus: () => call("vault_ramp_status"),
  rampConnect: (args: ConnectArgs) => call("vault_ramp_connect", { args }),
  rampUpdate: (userEmail: string, defaultLimitCents: number, maxLimitCents: number) =>
    call("vault_ramp_update", { userEmail, defaultLimitCents, maxLimitCents }),
  rampDisconnect: () => call("vault_ramp_disconnect"),
  rampCard: (vault: string, item: string) => call("vault_ramp_card", { vault, item }),
  rampCardAction: (vault: string, item: string, action: string) =>
    call("vault_ramp_card_action", { vault, item, action }),
  pages: () => call<PagesAnswer>("vault_pages"),
  pageAdd: (page: string, url: string, vault: string, item: string, scope: string, unrelated: boolean) =>
    call<PageAddAnswer>("vault_page_add", { page, url, vault, item, scope, unrelated }),
  pageNew: (page: string, url: string, title: string, vault: string | null) =>
    call<NewItemAnswer>("vault_page_new", { page, url, title, vault }),
  pageDismiss: (page: string) => call("vault_page_dismiss", { page }),
  assistPreview: (vault: string, ids: string[]) => call<AssistPreview>("vault_assist_preview", { vault, ids }),
  assistSend: (vault: string, ids: string[], shown: string) => call<AssistAnswer>("vault_assist_send", { vault, ids, shown }),
  mergePreview: (password: string, secretKey: string | null, server: string) =>
    call("vault_merge_preview", { password, secretKey, server }),
  mergeApply: () => call<MergeApplyAnswer>("vault_merge_apply"),
  mergeCancel: () => call("vault_merge_cancel"),
  join: (password: string, secretKey: string) => call<{ touchIdError?: string }>("vault_join", { password, secretKey }),
  unlock: (password: string, secretKey: string | null) => call<UnlockAnswer>("vault_unlock", { password, secretKey }),
  unlockDevice: (mode?: "embedded" | null) => call("vault_unlock_device", { mode: mode ?? null }),
  authViewShow: (rect: ViewRect) => call<unknown>("vault_auth_view_show", { rect }),
  authViewPlace: (rect: ViewRect) => call("vault_auth_view_place", { rect }),
  authViewRemove: () => call("vault_auth_view_remove"),
  unlockTouchId: () => call("vault_unlock_touchid"),
  switchToOwner: () => call("vault_switch_to_owner"),
  touchIdSet: (enabled: boolean) => call("vault_touchid_set", { enabled }),
  lock: () => call("vault_lock"),
  activity: () => call("vault_activity"),
  refresh: () => call<RefreshAnswer>("vault_refresh"),
  vaults: () => call<VaultsAnswer>("vault_vaults"),
  list: () => call<ListAnswer>("vault_list"),
  item: (vault: string, id: string) => call("vault_item", { vault, id }),
  save: (args: SaveArgs) => call<{ id: string }>("vault_save", { args }),
  copy: (text: string, clearAfter?: number | null) => call("vault_copy", { text, clearAfter: clearAfter ?? null }),
  timeline: (vault: string, id: string) => call<TimelineAnswer>("vault_timeline", { vault, id }),
  security: (args: SecurityArgs) => call<SecurityAnswer>("vault_security", { args }),
  duplicates: () => call<DuplicatesAnswer>("vault_duplicates"),
  merge: (args: MergeArgs) => call("vault_merge", { args }),
  purge: (vault: string, id: string) => call("vault_purge", { vault, id }),
  urlTest: (url: string) => call("vault_url_test", { url }),
  urlCheck: (rules: Rule[], url: string) => call("vault_url_check", { rules, url }),
  moveSection: (vault: string, id: string, section: string, targetVault: string | null) =>
    call<NewItemAnswer>("vault_move_section", { vault, id, section, targetVault }),
  envSources: () => call("vault_env_sources"),
  envRows: (vault: string, id: string) => call("vault_env_rows", { vault, id }),
  envCopy: (vault: string, id: string, clearAfter?: number | null) =>
    call<EnvCopyAnswer>("vault_env_copy", { vault, id, clearAfter: clearAfter ?? null }),
  prefs: () => call("vault_prefs"),
  prefsSet: (prefs: Prefs) => call("vault_prefs_set", { prefs }),
  generateWith: (options: Options, site: string | null) => call<GeneratedAnswer>("vault_generate_with", { options, site }),
  draftPut: (key: string, draft: unknown) => call("vault_draft_put", { key, data: JSON.stringify(draft) }),
  drafts: () => call("vault_drafts"),
  draftDiscard: (key: string) => call("vault_draft_discard", { key }),
  vaultCreate: (args: VaultArgs) => call<{ id: string }>("vault_vault_create", { args }),
  vaultUpdate: (vault: string, args: VaultArgs) =>
    call("vault_vault_update", { vault, args: { ...args, color: args.color || "" } }),
  vaultDelete: (vault: string, typedName: string) => call<VaultDeleteAnswer>("vault_vault_delete", { vault, typedName }),
  directory: (query: string) => call("vault_directory", { query }),
  contactPin: (person: Person, verified: boolean) =>
    call("vault_contact_pin", { account: person.account, name: person.name, email: person.email, verified }),
  share: (vault: string, people: { person: Person; role: string }[]) =>
    call("vault_share", {
      vault,
      people: people.map(({ person, role }) => ({
        account: person.account,
        name: person.name,
        email: person.email,
        role,
      })),
    }),
  memberRole: (vault: string, account: unknown, role: "viewer" | "editor") =>
    call("vault_member_role", { vault, account, role }),
  memberRemove: (vault: string, account: unknown) => call("vault_member_remove", { vault, account }),
  requireVerified: (vault: string, on: boolean) => call("vault_require_verified", { vault, on }),
  members: (vault: string) => call("vault_members", { vault }),
  invitations: () => call<InvitationsAnswer>("vault_invitations"),
  accept: (vault: string, verified: boolean) => call("vault_accept", { vault, verified }),
  leave: (vault: string) => call("vault_leave", { vault }),
  audit: (vault: string, item: string, action: string, field: string) =>
    call("vault_audit", { vault, item, action, field }),
  places: (vault: string) => call("vault_places", { vault }),
  placeAdd: (vault: string, place: string) => call<PlaceAddAnswer>("vault_place_add", { vault, place }),
  placeRemove: (vault: string, place: string) => call("vault_place_remove", { vault, place }),
  placesSync: () => call("vault_places_sync"),
  moveItem: (vault: string, id: string, target: string) => call<NewItemAnswer>("vault_move_item", { vault, id, target }),
  generate: (length = 24, digits = true, symbols = true) => call("vault_generate", { length, digits, symbols }),
  totp: (secret: string) => call<TotpAnswer>("vault_totp", { secret }),
  devices: () => call<DevicesAnswer>("vault_devices"),
  revokeDevice: (deviceId: string) => call("vault_revoke_device", { deviceId }),
  forgetDevice: () => call<ForgetAnswer>("vault_forget_device"),
  backupSettings: (update: BackupSettingsArgs | null) => call("vault_backup_settings", { update }),
  backupNow: (passphrase: string | null) => call<BackupAnswer>("vault_backup_now", { passphrase }),
  backupPassphrase: () => call("vault_backup_passphrase"),
  revealBackups: () => call("vault_reveal_backups"),
  importCsv: (text: string) => call<ImportAnswer>("vault_import_csv", { text }),
  restore: (data: string, passphrase: string | null) => call<RestoreAnswer>("vault_restore", { data, passphrase }),
  diagnostics: () => call("vault_diagnostics"),
  print: () => call("vault_print"),
};

export type Api = typeof api;
