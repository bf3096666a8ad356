// Status texts: a response's status, local times and sizes.

import { reasonPhrase } from "../status_text";

/** "2xx" … "5xx", or "none" for a send that got no status. */
export function statusClass(status: number): string {
  if (status >= 100 && status < 600) return `s${Math.floor(status / 100)}xx`;
  return "none";
}

/** "401 Unauthorized", "299" for a code without a known reason; a send that got no status says so. */
export function statusText(status: number): string {
  if (status < 100 || status >= 600) return "Send failed";
  const reason = reasonPhrase(status);
  return reason ? `${status} ${reason}` : String(status);
}

/** An instant as local time to the second ("2024-05-01 14:03:09"); a text that is no time stays as it is. */
export function localTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** "512 B", "1.5 KB", "2.0 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
