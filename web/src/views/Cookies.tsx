// The cookie jar by address: list, add, delete one, clear.

import { useState } from "preact/hooks";
import { api, errorText, type CookieDto } from "../api";
import { Check, ErrorLine, Notice, TextInput } from "../ui";

export function Cookies() {
  const [url, setUrl] = useState("");
  const [cookies, setCookies] = useState<CookieDto[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [path, setPath] = useState("/");
  const [secure, setSecure] = useState(false);
  const [httpOnly, setHttpOnly] = useState(false);
  const act = async (work: () => Promise<unknown>, text?: string) => {
    try {
      await work();
      setError(null);
      setNotice(text ?? null);
      setCookies(await api.cookiesGet(url));
    } catch (e) {
      setError(errorText(e));
      setNotice(null);
    }
  };
  return (
    <section class="panel" aria-label="Cookies">
      <h2>Cookies</h2>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          void act(async () => {});
        }}
      >
        <TextInput label="Cookie address" wide value={url} placeholder="https://example.com/" onInput={setUrl} />
        <button type="submit">Show cookies</button>
        <button type="button" onClick={() => act(() => api.cookiesClear(url), "Cookies cleared.")}>
          Clear cookies
        </button>
      </form>
      {cookies && (
        <table aria-label="Cookie list">
          <thead>
            <tr>
              <th>Name</th>
              <th>Value</th>
              <th>Domain</th>
              <th>Path</th>
              <th>Flags</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {cookies.map((c) => (
              <tr>
                <td>{c.name}</td>
                <td>{c.value}</td>
                <td>{c.domain}</td>
                <td>{c.path}</td>
                <td>{[c.secure && "secure", c.httpOnly && "httpOnly", c.session && "session"].filter(Boolean).join(" ")}</td>
                <td>
                  <button type="button" aria-label={`Delete cookie ${c.name}`} onClick={() => act(() => api.cookieDelete(c.domain, c.path, c.name))}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <form
        class="panel-form"
        aria-label="New cookie"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => api.cookieSet(url, { name, value, path, secure, httpOnly }), "Cookie set.");
        }}
      >
        <TextInput label="Cookie name" value={name} onInput={setName} />
        <TextInput label="Cookie value" value={value} onInput={setValue} />
        <TextInput label="Cookie path" value={path} onInput={setPath} />
        <Check label="Secure" checked={secure} onChange={setSecure} />
        <Check label="HTTP only" checked={httpOnly} onChange={setHttpOnly} />
        <button type="submit">Set cookie</button>
      </form>
      <ErrorLine text={error} />
      <Notice text={notice} />
    </section>
  );
}
