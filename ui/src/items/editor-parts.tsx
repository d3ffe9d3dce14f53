import { ImagePlus, Link2, Plus, X } from "lucide-react";
import { useEffect, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import { api } from "../api";
import { LOGO_MAX_BYTES, LOOK_PRESETS, LOOK_SWATCHES, cardBrand, cardStyle, presetLook, withoutPreset, DEFAULT_LOOK, type Look } from "./cards";
import { ColourSwatch, Segmented } from "../shared/atoms";
import { BrandMark } from "./card-view";
import { cleanVarName, uniqueVarName, type EnvVariable } from "./editor-model";
import { envVarPlaceholder, fieldLabel, newSectionId, type KeySection } from "./kinds";

function PresetThumb({ look, number }: { look: Look; number: string }) {
  const brand = cardBrand(number).brand;
  const st = cardStyle(look, brand);
  return (
    <div className="relative h-[40px] w-[64px] rounded-md border border-black/10" style={{ background: st.background.join(", ") }}>
      {look.logo.kind === "text" && (
        <span
          className="absolute top-1 left-1.5 font-bold"
          style={{ fontSize: 7, color: st.ink, fontFamily: look.logo.font === "serif" ? "Georgia, serif" : undefined }}
        >
          {look.logo.text}
        </span>
      )}
      <span className="absolute top-0.5 right-1">
        <BrandMark brand={brand} size="sm" dark={st.dark} />
      </span>
    </div>
  );
}

function LookRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-2">
      <div className="w-[84px] shrink-0 text-12 text-v-muted">{label}</div>
      <div className="flex flex-wrap items-center gap-1.5">{children}</div>
    </div>
  );
}

export function CardLookEditor({ number, issuer, look, onChange }: { number: string; issuer: string; look: Look | null; onChange: (l: Look | null) => void }) {
  const work = look ?? DEFAULT_LOOK;
  const [imageError, setImageError] = useState<string | null>(null);
  const send = (c: Partial<Look>) => onChange(withoutPreset(work, c));
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3 text-12">
      <div className="text-11 text-v-muted">Card look</div>
      <div className="text-11 text-v-subtle">The network mark comes from the number. The rest is your choice, saved inside the encrypted item.</div>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={`flex flex-col items-center gap-0.5 rounded p-0.5 ${!look ? "outline-2 outline-v-brand" : ""}`} onClick={() => onChange(null)}>
          <PresetThumb look={{ ...DEFAULT_LOOK, color: "#ffffff", color2: "#f1f1f4" }} number={number} />
          <span className="text-10">Default</span>
        </button>
        {LOOK_PRESETS.map((p) => (
          <button
            key={p.id}
            type="button"
            className={`flex flex-col items-center gap-0.5 rounded p-0.5 ${look?.preset === p.id ? "outline-2 outline-v-brand" : ""}`}
            onClick={() => onChange(presetLook(p.id))}
          >
            <PresetThumb look={p.look} number={number} />
            <span className="max-w-[72px] truncate text-10">{p.name}</span>
          </button>
        ))}
      </div>
      <LookRow label="Colour">
        {LOOK_SWATCHES.map((c) => (
          <ColourSwatch
            key={c}
            colour={c}
            className={`h-5 w-5 rounded-full border border-black/20 ${work.color === c ? "outline-2 outline-offset-1 outline-v-brand" : ""}`}
            onPick={() => send({ color: c, color2: undefined })}
          />
        ))}
        <label className="flex items-center gap-1">
          Any <input type="color" value={work.color} onChange={(e) => send({ color: e.target.value })} />
        </label>
        <label className="flex items-center gap-1">
          Second <input type="color" value={work.color2 ?? work.color} onChange={(e) => send({ color2: e.target.value })} />
        </label>
      </LookRow>
      <LookRow label="Finish">
        <Segmented small value={work.finish} options={[{ value: "matte", caption: "Matte" }, { value: "metal", caption: "Metal" }]} onChange={(v) => send({ finish: v as Look["finish"] })} />
      </LookRow>
      <LookRow label="Pattern">
        <Segmented small
          value={work.pattern}
          options={[
            { value: "none", caption: "None" },
            { value: "lines", caption: "Lines" },
            { value: "waves", caption: "Waves" },
            { value: "dots", caption: "Dots" },
          ]}
          onChange={(v) => send({ pattern: v as Look["pattern"] })}
        />
      </LookRow>
      <LookRow label="Logo">
        <Segmented small
          value={work.logo.kind}
          options={[
            { value: "none", caption: "Issuer name" },
            { value: "text", caption: "Text" },
            { value: "image", caption: "Image" },
          ]}
          onChange={(v) => {
            if (v === "none") send({ logo: { kind: "none" } });
            else if (v === "text") send({ logo: { kind: "text", text: issuer || "Bank", font: "sans" } });
            else send({ logo: work.logo.kind === "image" ? work.logo : { kind: "image", dataUrl: "" } });
          }}
        />
        {work.logo.kind === "text" && (
          <>
            <input className="vinput w-[128px]" value={work.logo.text} onChange={(e) => send({ logo: { ...(work.logo as any), text: e.target.value } })} />
            <Segmented small
              value={work.logo.font}
              options={[
                { value: "sans", caption: "Sans" },
                { value: "serif", caption: "Serif" },
                { value: "mono", caption: "Mono" },
              ]}
              onChange={(font) => send({ logo: { ...(work.logo as any), font } })}
            />
          </>
        )}
        {work.logo.kind === "image" && (
          <label className="vbtn cursor-pointer">
            <ImagePlus size={12} /> Choose image…
            <input
              type="file"
              className="hidden"
              accept="image/png,image/jpeg,image/webp,image/gif"
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = "";
                if (!file) return;
                if (file.size > LOGO_MAX_BYTES) {
                  setImageError("Use an image under 300 KB.");
                  return;
                }
                const reader = new FileReader();
                reader.onload = () => {
                  setImageError(null);
                  send({ logo: { kind: "image", dataUrl: String(reader.result) } });
                };
                reader.readAsDataURL(file);
              }}
            />
          </label>
        )}
      </LookRow>
      {imageError && <div className="text-v-danger">{imageError}</div>}
    </div>
  );
}

function today(): string {
  return new Date().toISOString().slice(0, 10);
}

// "Show" or "Hide" for one secret box, keeping which boxes are shown.
export function ShowHideButton({ id, shown, setShown }: { id: string; shown: Set<string>; setShown: Dispatch<SetStateAction<Set<string>>> }) {
  return (
    <button
      type="button"
      className="vbtn"
      onClick={() =>
        setShown((o) => {
          const n = new Set(o);
          if (n.has(id)) n.delete(id);
          else n.add(id);
          return n;
        })
      }
    >
      {shown.has(id) ? "Hide" : "Show"}
    </button>
  );
}

export function ApiKeySectionsEditor({ sections, onChange }: { sections: KeySection[]; onChange: (s: KeySection[]) => void }) {
  const [shown, setShown] = useState(new Set<string>());
  const setPart = (id: string, part: string, value: string) =>
    onChange(sections.map((s) => (s.id === id ? { ...s, parts: { ...s.parts, [part]: value } } : s)));
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3 text-12">
      <div className="text-11 text-v-muted">API keys</div>
      {sections.length === 0 && <div className="text-v-subtle">Keep this account's API keys here, one section each.</div>}
      {sections.map((s) => (
        <div key={s.id} className="rounded-md border border-v-edge p-2">
          <div className="flex items-center gap-2">
            <input className="vinput flex-1" placeholder="Label, e.g. Production" value={s.parts.label ?? ""} onChange={(e) => setPart(s.id, "label", e.target.value)} />
            <button type="button" className="vbtn" title="Remove this key" aria-label="Remove this key" onClick={() => onChange(sections.filter((x) => x.id !== s.id))}>
              <X size={12} />
            </button>
          </div>
          {s.parts.ref ? (
            <div className="mt-1 text-v-muted">This key was moved to its own item. Edit it there.</div>
          ) : (
            <div className="mt-2 grid grid-cols-[90px_1fr] items-center gap-1.5">
              <span className="text-v-muted">Key</span>
              <div className="flex gap-1">
                <input
                  className="vinput flex-1 font-mono"
                  type={shown.has(s.id) ? "text" : "password"}
                  autoComplete="off"
                  spellCheck={false}
                  value={s.parts.value ?? ""}
                  onChange={(e) => setPart(s.id, "value", e.target.value)}
                />
                <ShowHideButton id={s.id} shown={shown} setShown={setShown} />
              </div>
              <span className="text-v-muted">Variable</span>
              <input
                className="vinput font-mono"
                placeholder={envVarPlaceholder(s.parts.label || "key")}
                value={s.parts.var ?? ""}
                onChange={(e) => setPart(s.id, "var", cleanVarName(e.target.value))}
              />
              <span className="text-v-muted">Scope</span>
              <input className="vinput" value={s.parts.scope ?? ""} onChange={(e) => setPart(s.id, "scope", e.target.value)} />
              <span className="text-v-muted">Expires</span>
              <input className="vinput" type="date" value={s.parts.expires ?? ""} onChange={(e) => setPart(s.id, "expires", e.target.value)} />
              <span className="text-v-muted">Rotate by</span>
              <input className="vinput" type="date" value={s.parts.rotateBy ?? ""} onChange={(e) => setPart(s.id, "rotateBy", e.target.value)} />
            </div>
          )}
        </div>
      ))}
      <div>
        <button type="button" className="vbtn" onClick={() => onChange([...sections, { id: newSectionId(), parts: { label: "", created: today() } }])}>
          <Plus size={12} /> Add an API key
        </button>
      </div>
    </div>
  );
}

type EnvSource = { vault: string; item: string; field: string; label: string; var: string };

export function EnvVariablesEditor({ variables, onChange }: { variables: EnvVariable[]; onChange: (v: EnvVariable[]) => void }) {
  const [sources, setSources] = useState<EnvSource[]>([]);
  const [choice, setChoice] = useState("");
  useEffect(() => {
    let live = true;
    api
      .envSources()
      .then((a: any) => live && setSources(Array.isArray(a) ? a : (a?.sources ?? [])))
      .catch(() => live && setSources([]));
    return () => {
      live = false;
    };
  }, []);
  const keyOf = (r: { vault: string; item: string; field: string }) => `${r.vault}/${r.item}/${r.field}`;
  const labelOf = (v: EnvVariable) => sources.find((s) => keyOf(s) === keyOf(v.ref))?.label ?? fieldLabel(v.ref.field);
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-v-edge bg-v-card p-3 text-12">
      <div className="text-11 text-v-muted">Variables</div>
      {variables.map((v, i) => (
        <div key={i} className="flex items-center gap-2">
          <input
            className="vinput w-[192px] font-mono"
            aria-label="Variable name"
            value={v.var}
            onChange={(e) => onChange(variables.map((x, j) => (j === i ? { ...x, var: cleanVarName(e.target.value) } : x)))}
          />
          <Link2 size={12} className="text-v-muted" />
          <span className="min-w-0 flex-1 truncate text-v-muted">{labelOf(v)}</span>
          <button type="button" className="vbtn" title="Remove" aria-label="Remove" onClick={() => onChange(variables.filter((_, j) => j !== i))}>
            <X size={12} />
          </button>
        </div>
      ))}
      <div className="flex items-center gap-2">
        <select className="vinput flex-1" aria-label="Add a variable from…" value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value="">Add a variable from…</option>
          {sources.map((s) => (
            <option key={keyOf(s)} value={keyOf(s)}>
              {s.label}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="vbtn"
          disabled={!choice}
          onClick={() => {
            const src = sources.find((s) => keyOf(s) === choice);
            if (!src) return;
            const name = uniqueVarName(src.var, variables.map((v) => v.var));
            onChange([...variables, { var: name, ref: { vault: src.vault, item: src.item, field: src.field } }]);
            setChoice("");
          }}
        >
          <Plus size={12} /> Add
        </button>
      </div>
      <div className="text-11 text-v-subtle">An environment stores where each value lives, never the value itself.</div>
    </div>
  );
}
