// The auth editor of a request and of a collection: inherited, basic, bearer token or API key.

import type { Auth } from "../../api";
import { Select, TextInput } from "../../ui";

type AuthKind = "inherit" | "basic" | "bearer" | "apikey";

function freshAuth(kind: AuthKind): Auth | null {
  switch (kind) {
    case "inherit":
      return null;
    case "basic":
      return { type: "basic", username: "", password: "" };
    case "bearer":
      return { type: "bearer", token: "" };
    case "apikey":
      return { type: "apikey", key: "", value: "", in: "header" };
  }
}

export function AuthEditor(props: { auth: Auth | null; onChange: (a: Auth | null) => void; inheritText: string }) {
  const a = props.auth;
  return (
    <div class="auth">
      <Select<AuthKind>
        label="Auth type"
        value={a ? a.type : "inherit"}
        options={[
          { value: "inherit", text: props.inheritText },
          { value: "basic", text: "Basic" },
          { value: "bearer", text: "Bearer token" },
          { value: "apikey", text: "API key" },
        ]}
        onChange={(k) => props.onChange(freshAuth(k))}
      />
      {a?.type === "basic" && (
        <>
          <TextInput label="Username" value={a.username} onInput={(v) => props.onChange({ ...a, username: v })} />
          <TextInput label="Password" type="password" value={a.password} onInput={(v) => props.onChange({ ...a, password: v })} />
        </>
      )}
      {a?.type === "bearer" && <TextInput label="Token" wide value={a.token} onInput={(v) => props.onChange({ ...a, token: v })} />}
      {a?.type === "apikey" && (
        <>
          <TextInput label="Key" value={a.key} onInput={(v) => props.onChange({ ...a, key: v })} />
          <TextInput label="Value" value={a.value} onInput={(v) => props.onChange({ ...a, value: v })} />
          <Select<"header" | "query"> label="Add to" value={a.in} options={["header", "query"]} onChange={(v) => props.onChange({ ...a, in: v })} />
        </>
      )}
    </div>
  );
}
