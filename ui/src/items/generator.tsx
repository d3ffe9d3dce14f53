import { Check, Copy, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, DEFAULT_GENERATOR_OPTIONS } from "../api";
import { Badge, Segmented, Switch } from "../shared/atoms";
import { ErrorLine } from "../shared/busy";
import { Sheet } from "../shared/dialogs";
import { errorText } from "../errors";
import { minCount, strengthLabel } from "./editor-model";
import { useCopy } from "./secrets";

type Options = { [K in keyof typeof DEFAULT_GENERATOR_OPTIONS]: any };
type Settings = { defaultUsername?: string; gen?: Partial<Options> | null; [key: string]: unknown };

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex min-h-8 items-center gap-2">
      <div className="w-[128px] shrink-0 text-12 text-v-muted">{label}</div>
      <div className="flex min-w-0 flex-1 items-center gap-2">{children}</div>
    </div>
  );
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function GeneratorSheet({ onClose }: { onClose: () => void }) {
  const copy = useCopy();
  const [settings, setSettings] = useState<Settings | null>(null);
  const [opts, setOpts] = useState<Options>({ ...DEFAULT_GENERATOR_OPTIONS });
  const [value, setValue] = useState("");
  const [bits, setBits] = useState(0);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [again, setAgain] = useState(0);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    api
      .prefs()
      .then((p: any) => {
        if (!live.current) return;
        const got: Settings = p && typeof p === "object" ? p : {};
        setSettings(got);
        if (got.gen) setOpts({ ...DEFAULT_GENERATOR_OPTIONS, ...got.gen });
      })
      .catch(() => live.current && setSettings({ defaultUsername: "", gen: null, recent: [] }));
  }, []);

  useEffect(() => {
    if (!settings) return;
    let current = true;
    api
      .generateWith(opts, null)
      .then((a: any) => {
        if (!current) return;
        setValue(a?.value ?? "");
        setBits(a?.bits ?? 0);
        setError(null);
        setCopied(false);
      })
      .catch((e) => {
        if (!current) return;
        setValue("");
        setError(errorText(e));
        setCopied(false);
      });
    return () => {
      current = false;
    };
  }, [settings === null, opts, again]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!settings) return;
    const saved = settings.gen ? { ...DEFAULT_GENERATOR_OPTIONS, ...settings.gen } : DEFAULT_GENERATOR_OPTIONS;
    if (same(saved, opts)) return;
    const timer = setTimeout(() => {
      const next = { ...settings, gen: opts };
      api
        .prefsSet(next)
        .then(() => live.current && setSettings((o) => (o ? { ...o, gen: opts } : o)))
        .catch(() => {});
    }, 800);
    return () => clearTimeout(timer);
  }, [opts, settings]);

  const change = (c: Partial<Options>) => setOpts((o) => ({ ...o, ...c }));
  const kindLabel = opts.kind === "passphrase" ? "Passphrase" : opts.kind === "username" ? "Username" : "Password";
  const strength = strengthLabel(bits);

  return (
    <Sheet title="Generator" subtitle="Made on this Mac. Nothing is saved until you put it in an item." onClose={onClose}>
      <div className="flex flex-col gap-3">
        <Segmented
          value={opts.kind}
          options={[
            { value: "password", caption: "Password" },
            { value: "passphrase", caption: "Passphrase" },
            { value: "username", caption: "Username" },
          ]}
          onChange={(kind) => change({ kind })}
        />
        <div className="rounded-lg border border-v-edge bg-v-card p-3">
          <div className="min-h-6 font-mono text-15 break-all select-text" data-testid="generated">
            {value}
          </div>
          <ErrorLine text={error} />
          <div className="mt-2 flex items-center gap-2">
            {opts.kind !== "username" && value && (
              <Badge tone={strength.tone}>
                {strength.word} · {Math.round(bits)} bits
              </Badge>
            )}
            <div className="flex-1" />
            <button type="button" className="vbtn" onClick={() => setAgain((n) => n + 1)}>
              <RefreshCw size={13} /> New
            </button>
            <button
              type="button"
              className="vbtn vbtn-primary"
              disabled={!value}
              onClick={() => {
                copy(kindLabel, value);
                setCopied(true);
              }}
            >
              {copied ? <Check size={13} /> : <Copy size={13} />} Copy
            </button>
          </div>
        </div>
        {opts.kind === "password" && (
          <>
            <Row label="Length">
              <input type="range" min={8} max={64} value={opts.length} aria-label="Length" onChange={(e) => change({ length: Number(e.target.value) })} />
              <span className="w-8 text-12">{opts.length}</span>
            </Row>
            <Row label="Capital letters">
              <Switch on={!!opts.upper} onChange={(upper) => change({ upper })} label="Capital letters" />
            </Row>
            <Row label="Small letters">
              <Switch on={!!opts.lower} onChange={(lower) => change({ lower })} label="Small letters" />
            </Row>
            <Row label="Numbers">
              <Switch on={!!opts.digits} onChange={(digits) => change({ digits })} label="Numbers" />
            </Row>
            {opts.digits && (
              <Row label="At least">
                <input className="vinput w-16" type="number" min={1} max={9} aria-label="At least this many numbers" value={opts.minDigits} onChange={(e) => change({ minDigits: minCount(e.target.value) })} />
              </Row>
            )}
            <Row label="Symbols">
              <Switch on={!!opts.symbols} onChange={(symbols) => change({ symbols })} label="Symbols" />
            </Row>
            {opts.symbols && (
              <Row label="At least">
                <input className="vinput w-16" type="number" min={1} max={9} aria-label="At least this many symbols" value={opts.minSymbols} onChange={(e) => change({ minSymbols: minCount(e.target.value) })} />
              </Row>
            )}
            <Row label="Avoid look-alikes">
              <Switch on={!!opts.avoidAmbiguous} onChange={(avoidAmbiguous) => change({ avoidAmbiguous })} label="Avoid look-alikes" />
            </Row>
          </>
        )}
        {opts.kind === "passphrase" && (
          <>
            <Row label="Words">
              <input type="range" min={3} max={10} value={opts.words} aria-label="Words" onChange={(e) => change({ words: Number(e.target.value) })} />
              <span className="w-8 text-12">{opts.words}</span>
            </Row>
            <Row label="Separator">
              <input className="vinput w-16 font-mono" maxLength={3} aria-label="Separator" value={opts.separator} onChange={(e) => change({ separator: e.target.value })} />
            </Row>
            <Row label="Capitalize">
              <Switch on={!!opts.capitalize} onChange={(capitalize) => change({ capitalize })} label="Capitalize" />
            </Row>
            <Row label="Add a number">
              <Switch on={!!opts.addNumber} onChange={(addNumber) => change({ addNumber })} label="Add a number" />
            </Row>
            <div className="text-11 text-v-muted">From the EFF long word list: 7,776 words, about 12.9 bits each.</div>
          </>
        )}
        {opts.kind === "username" && (
          <>
            <Row label="Kind">
              <Segmented
                value={opts.userKind}
                options={[
                  { value: "plus", caption: "Plus address" },
                  { value: "catchall", caption: "Catch-all" },
                  { value: "word", caption: "Random words" },
                ]}
                onChange={(userKind) => change({ userKind })}
              />
            </Row>
            <Row label="Default username">
              <input
                className="vinput flex-1"
                placeholder="you@example.com"
                value={settings?.defaultUsername ?? ""}
                onChange={(e) => setSettings((o) => ({ ...(o ?? {}), defaultUsername: e.target.value }))}
                onBlur={() => {
                  if (!settings) return;
                  api
                    .prefsSet(settings)
                    .then(() => live.current && setAgain((n) => n + 1))
                    .catch(() => {});
                }}
              />
            </Row>
            {opts.userKind === "catchall" && (
              <Row label="Catch-all domain">
                <input className="vinput flex-1" placeholder="example.com" value={opts.catchallDomain} onChange={(e) => change({ catchallDomain: e.target.value })} />
              </Row>
            )}
            <div className="text-11 text-v-muted">
              {opts.userKind === "plus"
                ? "ann+site@example.com: mail still arrives, and you can see which site shared your address."
                : opts.userKind === "catchall"
                  ? "site.xxxx@your-domain: for a domain where every address reaches you."
                  : "Two random words and a number."}
            </div>
          </>
        )}
      </div>
    </Sheet>
  );
}
