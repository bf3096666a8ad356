// Text as people paste it: characters of every plane in names, strings, templates, regular
// expressions and comments, lone surrogates written as escapes, the code after them on the same
// line (as a minifier writes it), code made at run time from such text, and an XML document with
// such characters read, checked and written again by fast-xml-parser.
import {XMLBuilder, XMLParser, XMLValidator} from "fast-xml-parser";

// 📍 🚀 😀 — plane 1; 𠮷 — plane 2; 𰀀 — plane 3; 󠁧󠁢 — plane 14; 󰀀 􏿽 — planes 15 and 16.
const 𝑥 = "📍 Berlin", 𠮷野家 = "𠮷野家 🍜", 𐐀𐐨 = "𐐀𐐨", 𰀀 = "𰀀𰀁", tags = "🏴󠁧󠁢󠁳󠁣󠁴󠁿", privateUse = "󰀀􏿽";
const lone = ["\ud83d", "\ude00", "x\udbff", "\udc00\ud800"];
const planes = [0x41, 0x1f600, 0x20bb7, 0x30000, 0xe0001, 0xf0000, 0x10fffd];

function codePoints(s) { const out = []; for (const c of s) out.push(c.codePointAt(0).toString(16)); return out.join(" "); }
const 𝑓 = (s) => [...s].reverse().join(""); /* 🔁 */ const 𝑔 = s => (s.match(/\p{Extended_Pictographic}/gu) || []).length;

class 𝒞 { #ρ = "🔒"; 𝓆 = `🔑${this.#ρ}`; get 𝓇() { return this.#ρ + this.𝓆; } static 𝓈(n) { let t = ""; for (let i = 0; i < n; i++) t += "🧱"; return t; } }

function* 𝑔𝑒𝑛(s) { for (const c of s) { if (c.length === 2) yield c; } }

function splitEmoji(text) {
    // A line with emoji before every construct the instrumenter changes: 🧪 loops 🧪 arrows 🧪 tries.
    const seen = []; let i = 0; while (i < text.length) { const c = text.codePointAt(i); seen.push(c > 0xffff ? "📦" : "·"); i += c > 0xffff ? 2 : 1; } try { JSON.parse("{🚫}"); } catch (e) { seen.push(e instanceof SyntaxError ? "⛔" : "?"); } return seen.join("");
}

const xml = `<?xml version="1.0" encoding="UTF-8"?>
<ville nom="📍 Berlin" 𠮷="𠮷野家"><rue numéro="42">Straße 😀</rue><note><![CDATA[🚀 <raw> 𰀀]]></note><tags>🏷️ one</tags><tags>🏷️ two 󠁧</tags></ville>`;

export function results() {
    const parser = new XMLParser({ignoreAttributes: false, attributeNamePrefix: "@", cdataPropName: "#cdata"});
    const doc = parser.parse(xml);
    const rebuilt = new XMLBuilder({ignoreAttributes: false, attributeNamePrefix: "@", cdataPropName: "#cdata"}).build(doc);
    const evaluated = eval("const 𝑦 = '📍 Berlin'; `${𝑦} ✓`.length + [...'😀😀😀'].length"), indirect = (0, eval)("'🌍'.codePointAt(0)");
    const made = new Function("s", "let n = 0; for (const c of s) if (c.length > 1) n++; return n /* 🔢 */;");
    return {
        names: [𝑥, 𠮷野家, 𐐀𐐨, 𰀀, tags, privateUse].map(s => [s.length, [...s].length]),
        codePoints: codePoints(𝑥 + 𰀀 + tags.slice(0, 4) + privateUse),
        fromPoints: String.fromCodePoint(...planes),
        lone: lone.map(s => [s.length, s.charCodeAt(s.length - 1).toString(16), encodeURIComponent(s.replace(/[\ud800-\udfff]/g, "?"))]),
        wellFormed: lone.map(s => JSON.stringify(s)),
        reversed: 𝑓("a😀b𠮷c"),
        pictographs: 𝑔("📍 Berlin 🚀 and 😀, 𠮷 is no emoji"),
        privateRange: /[\u{F0000}-\u{10FFFD}]/u.test(privateUse) && !/[\u{F0000}-\u{10FFFD}]/u.test(𝑥),
        surrogatesRegExp: "😀x".replace(/\ud83d\ude00/, "<smile>"),
        klass: [new 𝒞().𝓇, 𝒞.𝓈(3)],
        generated: [...𝑔𝑒𝑛("a😀b𠮷c🏴")],
        split: splitEmoji("x😀y𠮷"),
        template: `${𝑥}|${"🚀".repeat(2)}|${`inner ${"𰀀"}`}`,
        evaluated, indirect, made: made("a😀𠮷b"),
        xml: doc, valid: XMLValidator.validate(xml), rebuilt: rebuilt.length > 100 && rebuilt.includes("Straße 😀"),
        sorted: ["𠮷", "😀", "a", "󰀀", "é"].sort(),
        normalized: ["é", "é"].map(s => s.normalize("NFC").length),
    };
}
