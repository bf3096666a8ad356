// Reads the PNGs that WebDriver screenshots are (8-bit RGB or RGBA, not interlaced) into RGBA
// pixels, and tells the colour that covers most of a rectangle.
import { inflateSync } from "node:zlib";

export function decodePng(bytes) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (!signature.every((b, i) => bytes[i] === b)) throw new Error("not a PNG");
  let at = 8;
  let width = 0, height = 0, depth = 0, type = 0, interlace = 0;
  const data = [];
  while (at + 8 <= bytes.length) {
    const length = bytes.readUInt32BE(at);
    const kind = bytes.toString("latin1", at + 4, at + 8);
    const chunk = bytes.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      width = chunk.readUInt32BE(0);
      height = chunk.readUInt32BE(4);
      depth = chunk[8];
      type = chunk[9];
      interlace = chunk[12];
    } else if (kind === "IDAT") data.push(chunk);
    else if (kind === "IEND") break;
    at += 12 + length;
  }
  if (depth !== 8 || (type !== 2 && type !== 6) || interlace !== 0) {
    throw new Error(`PNG form not read here: depth ${depth}, colour type ${type}, interlace ${interlace}`);
  }
  const channels = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      pixels[o] = line[x * channels];
      pixels[o + 1] = line[x * channels + 1];
      pixels[o + 2] = line[x * channels + 2];
      pixels[o + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous = line;
  }
  return { width, height, pixels };
}

// "#rrggbb" of the colour most pixels of the rectangle (in image pixels) have.
export function dominantColour(image, { x, y, width, height }) {
  const counts = new Map();
  const x0 = Math.max(0, Math.floor(x)), y0 = Math.max(0, Math.floor(y));
  const x1 = Math.min(image.width, Math.floor(x + width)), y1 = Math.min(image.height, Math.floor(y + height));
  for (let j = y0; j < y1; j++) {
    for (let i = x0; i < x1; i++) {
      const o = (j * image.width + i) * 4;
      const key = (image.pixels[o] << 16) | (image.pixels[o + 1] << 8) | image.pixels[o + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
  }
  let best = -1, bestCount = 0;
  for (const [key, n] of counts) if (n > bestCount) (best = key), (bestCount = n);
  return best < 0 ? null : `#${best.toString(16).padStart(6, "0")}`;
}

// The distinct colours inside the rectangle (in image pixels), each "#rrggbb".
export function coloursIn(image, { x, y, width, height }) {
  const seen = new Set();
  const x0 = Math.max(0, Math.floor(x)), y0 = Math.max(0, Math.floor(y));
  const x1 = Math.min(image.width, Math.floor(x + width)), y1 = Math.min(image.height, Math.floor(y + height));
  for (let j = y0; j < y1; j++) {
    for (let i = x0; i < x1; i++) {
      const o = (j * image.width + i) * 4;
      seen.add(`#${((image.pixels[o] << 16) | (image.pixels[o + 1] << 8) | image.pixels[o + 2]).toString(16).padStart(6, "0")}`);
    }
  }
  return seen;
}
