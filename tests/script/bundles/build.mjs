// Bundles each library entry of entries/ as two common bundlers write bundles: esbuild (CommonJS
// and IIFE) and rollup (CommonJS, IIFE and UMD), each plain and minified, from the ES-module
// entries and the libraries as installed from this folder's lock file. Each bundle becomes a
// script that logs the JSON of the entry's results(); the script is run here in node, as a
// script host runs a user's script (the body of a function called once, in a fresh global
// with only console added). Writes {"names": [...], "scripts": [...], "node": [[logged
// lines], ...]} to the file given.
//
//     node build.mjs <out.json>

import {readdirSync, writeFileSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import vm from "node:vm";

import * as esbuild from "esbuild";
import {rollup} from "rollup";
import commonjs from "@rollup/plugin-commonjs";
import json from "@rollup/plugin-json";
import {nodeResolve} from "@rollup/plugin-node-resolve";
import terser from "@rollup/plugin-terser";

const here = dirname(fileURLToPath(import.meta.url));
const [out] = process.argv.slice(2);

// How a bundle of each output format hands over the entry's exports, and how the script reads them.
const formats = {
    cjs: {before: "var module = {exports: {}}, exports = module.exports;\n", lib: "module.exports"},
    iife: {before: "", lib: "Lib"},
    umd: {before: "", lib: "globalThis.Lib"},
};

async function withEsbuild(entry, format, minify) {
    const made = await esbuild.build({
        entryPoints: [entry], bundle: true, write: false, format, minify, platform: "browser",
        globalName: "Lib", target: "es2020", logLevel: "silent",
    });
    return made.outputFiles[0].text;
}

// One rollup bundle of an entry, written in each format.
async function rollupBundle(entry) {
    return rollup({input: entry, plugins: [nodeResolve({browser: true}), commonjs(), json()], onwarn() {}});
}

async function withRollup(bundle, format, minify) {
    const made = await bundle.generate({format, name: "Lib", exports: "named", plugins: minify ? [terser()] : []});
    return made.output[0].code;
}

function runInNode(script) {
    const logged = [];
    const console = {log: (...args) => logged.push(args.map(String).join(" "))};
    vm.runInNewContext("(function () {\n" + script + "\n})();", {console}, {timeout: 60000});
    return logged;
}

const names = [], scripts = [], node = [];
const entries = readdirSync(join(here, "entries")).filter(f => f.endsWith(".mjs")).sort();
for (const file of entries) {
    const entry = join(here, "entries", file);
    const library = file.replace(/\.mjs$/, "");
    const bundle = await rollupBundle(entry);
    const builds = [["esbuild", "cjs", entry, withEsbuild], ["esbuild", "iife", entry, withEsbuild],
                    ["rollup", "cjs", bundle, withRollup], ["rollup", "iife", bundle, withRollup],
                    ["rollup", "umd", bundle, withRollup]];
    for (const [bundler, format, input, build] of builds) {
        for (const minify of [false, true]) {
            const code = await build(input, format, minify);
            const script = formats[format].before + code + "\nconsole.log(JSON.stringify(" + formats[format].lib + ".results()));\n";
            names.push(`${library} ${bundler} ${format}${minify ? " minified" : ""} (${script.length} bytes)`);
            scripts.push(script);
            node.push(runInNode(script));
        }
    }
    await bundle.close();
}
writeFileSync(out, JSON.stringify({names, scripts, node}));
