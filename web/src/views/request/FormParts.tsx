// The parts of a multipart form body, text or file.

import type { FormDataPart } from "../../api";
import type { Store } from "../../store";

export function FormParts(props: { store: Store; parts: FormDataPart[]; onChange: (p: FormDataPart[]) => void }) {
  const { parts, onChange } = props;
  const put = (i: number, patch: Partial<FormDataPart>) => onChange(parts.map((p, j) => (j === i ? { ...p, ...patch } : p)));
  return (
    <fieldset class="map">
      <legend>Form data</legend>
      {parts.map((p, i) => (
        <div class="row">
          <input aria-label={`Part name ${i + 1}`} placeholder="Name" value={p.name} onInput={(e) => put(i, { name: (e.currentTarget as HTMLInputElement).value })} />
          <select
            aria-label={`Part kind ${i + 1}`}
            value={p.kind ?? "text"}
            onChange={(e) => put(i, { kind: (e.currentTarget as HTMLSelectElement).value as "text" | "file" })}
          >
            <option value="text">text</option>
            <option value="file">file</option>
          </select>
          <input
            aria-label={`Part value ${i + 1}`}
            placeholder={p.kind === "file" ? "File path" : "Value"}
            value={p.value}
            onInput={(e) => put(i, { value: (e.currentTarget as HTMLInputElement).value })}
          />
          {p.kind === "file" && (
            <button
              type="button"
              aria-label={`Choose file for part ${i + 1}`}
              onClick={async () => {
                const path = await props.store.pick({ title: "File for the form part" });
                if (path) put(i, { value: path });
              }}
            >
              Choose…
            </button>
          )}
          <input
            aria-label={`Part content type ${i + 1}`}
            placeholder="Content type"
            value={p.content_type ?? ""}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              put(i, { content_type: v === "" ? null : v });
            }}
          />
          <button type="button" aria-label={`Remove part ${i + 1}`} onClick={() => onChange(parts.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => onChange([...parts, { name: "", value: "" }])}>
        Add form part
      </button>
    </fieldset>
  );
}
