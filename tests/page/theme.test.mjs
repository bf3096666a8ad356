// The dark theme: with the system set to prefer dark colours (GTK's dark theme, which WebKit
// reports as prefers-color-scheme: dark) the page takes its dark set of colours.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./support/page.mjs";

let p;
before(async () => {
  p = await openPage({
    env: { GTK_THEME: "Adwaita:dark" },
    prepare: (sandbox, invoke) => invoke("onboarding_use_default"),
  });
  await p.see("Requests");
});
after(async () => {
  await p?.stop();
});

const luminance = (rgb) => {
  const [r, g, b] = rgb.match(/\d+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

test("under prefers-color-scheme: dark the page is dark with light text, at AA contrast", async () => {
  const r = await p.s.execute(`
    const main = document.querySelector('.main');
    const muted = document.querySelector('.empty, .muted');
    return {
      dark: matchMedia('(prefers-color-scheme: dark)').matches,
      bg: getComputedStyle(document.documentElement).backgroundColor,
      text: getComputedStyle(main).color,
      muted: muted && getComputedStyle(muted).color,
    };`);
  assert.equal(r.dark, true);
  assert.ok(luminance(r.bg) < 0.05, `background ${r.bg}`);
  for (const colour of [r.text, r.muted].filter(Boolean)) {
    const ratio = (luminance(colour) + 0.05) / (luminance(r.bg) + 0.05);
    assert.ok(ratio >= 4.5, `${colour} on ${r.bg}: ${ratio.toFixed(2)}`);
  }
});
