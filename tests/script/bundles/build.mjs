// Bundles each library entry of entries/ as three common bundlers write bundles: esbuild
// (CommonJS and IIFE) and rollup (CommonJS, IIFE and UMD), each plain and minified, and webpack
// (in development mode, where each module's code is given to eval, and in production mode), from
// the ES-module entries and the libraries as installed from this folder's lock file. Each bundle becomes a
// script that logs the JSON of the entry's results(); the script is run here in node, as a
// script host runs a user's script (the body of a function called once, in a fresh global
// with only console added). Writes {"names": [...], "scripts": [...], "node": [[logged
// lines], ...], "stale": [...]} to the file given.
//
//     node build.mjs <out.json>            the bundles, the minified rollup bundles read from minified/
//     node build.mjs --update <out.json>   the same, minifying every rollup bundle afresh and
//                                          writing minified/ again
//
// Terser, which minifies the rollup bundles, takes most of this script's time (a minute of CPU
// for the fifteen bundles), and what it writes depends only on the code it is given, the output
// format and its own version. So minified/ holds what it wrote for each rollup bundle, with
// minified/keys.json giving the hash of what it was given: a bundle whose hash matches is read
// back, byte for byte what terser would write; any other is minified afresh and named in
// "stale", which the test reports, so that a new lock file or entry shows that minified/ needs
// writing again (--update). minified/LICENSES.txt carries the licences of the packages whose
// code those files hold.

import {createHash} from "node:crypto";
import {existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} from "node:fs";
import {tmpdir} from "node:os";
import {dirname, join, relative, sep} from "node:path";
import {fileURLToPath} from "node:url";
import vm from "node:vm";

import * as esbuild from "esbuild";
import {rollup} from "rollup";
import webpack from "webpack";
import commonjs from "@rollup/plugin-commonjs";
import json from "@rollup/plugin-json";
import {nodeResolve} from "@rollup/plugin-node-resolve";
import terser from "@rollup/plugin-terser";

const here = dirname(fileURLToPath(import.meta.url));
const update = process.argv[2] === "--update";
const [out] = process.argv.slice(update ? 3 : 2);
if (!out) throw new Error("usage: node build.mjs [--update] <out.json>");

const versionOf = (name) => JSON.parse(readFileSync(join(here, "node_modules", name, "package.json"), "utf8")).version;
const minifiedDir = join(here, "minified");
const keysFile = join(minifiedDir, "keys.json");
const storedKeys = !update && existsSync(keysFile) ? JSON.parse(readFileSync(keysFile, "utf8")) : {};
const madeKeys = {}, stale = [], bundledPackages = new Set();
if (update) mkdirSync(minifiedDir, {recursive: true});

// The terser plugin, with its output for the bundle `name` read from minified/ when it was
// given the same code before (and written there under --update).
function storedTerser(name) {
    const minifier = terser();
    return {
        name: "stored-terser",
        async renderChunk(code, chunk, outputOptions) {
            const key = createHash("sha256")
                .update(JSON.stringify([versionOf("terser"), versionOf("@rollup/plugin-terser"), outputOptions.format,
                                        outputOptions.sourcemap ?? null]))
                .update("\0").update(code).digest("hex");
            const file = join(minifiedDir, name + ".js");
            madeKeys[name] = key;
            if (storedKeys[name] === key && existsSync(file)) return readFileSync(file, "utf8");
            const minified = await minifier.renderChunk.call(this, code, chunk, outputOptions);
            if (typeof minified !== "string") throw new Error(`terser gave ${name} a source map`);
            if (update) writeFileSync(file, minified);
            else stale.push(name);
            return minified;
        },
    };
}

// How a bundle of each output format hands over the entry's exports, and how the script reads them.
const formats = {
    cjs: {before: "var module = {exports: {}}, exports = module.exports;\n", lib: "module.exports"},
    iife: {before: "", lib: "Lib"},
    umd: {before: "", lib: "globalThis.Lib"},
};

// The IIFE bundles keep every character as it is written (esbuild's charset "utf8"), the
// CommonJS ones escape what is not ASCII (its default).
async function withEsbuild(entry, format, minify) {
    const made = await esbuild.build({
        entryPoints: [entry], bundle: true, write: false, format, minify, platform: "browser",
        globalName: "Lib", target: "es2022", logLevel: "silent", charset: format === "iife" ? "utf8" : "ascii",
    });
    return made.outputFiles[0].text;
}

// One rollup bundle of an entry, written in each format.
async function rollupBundle(entry) {
    return rollup({input: entry, plugins: [nodeResolve({browser: true}), commonjs(), json()], onwarn() {}});
}

async function withRollup(bundle, format, minify, library) {
    const plugins = minify ? [storedTerser(`${library}.${format}`)] : [];
    const made = await bundle.generate({format, name: "Lib", exports: "named", plugins});
    // The packages whose code the bundle holds, for the licences of minified/.
    for (const id of Object.keys(made.output[0].modules)) {
        const path = relative(join(here, "node_modules"), id).split(sep);
        if (id.startsWith("\0")) bundledPackages.add("@rollup/plugin-commonjs");
        else if (path[0] !== ".." && path.length > 1) bundledPackages.add(path[0].startsWith("@") ? path[0] + "/" + path[1] : path[0]);
    }
    return made.output[0].code;
}

// Every entry bundled by webpack in one mode, as webpack writes a library into a variable:
// development mode (each module's code a text given to eval) or production mode (minified by
// webpack's own terser). Answers each entry's code by its library name.
async function withWebpack(mode, libraries) {
    const out = mkdtempSync(join(tmpdir(), "kelvanore-webpack-"));
    try {
        const configs = libraries.map(library => ({
            mode, context: here, entry: join(here, "entries", library + ".mjs"), target: ["web", "es2020"],
            output: {path: out, filename: library + ".js", library: {name: "Lib", type: "var"}},
            performance: {hints: false}, infrastructureLogging: {level: "none"},
        }));
        await new Promise((done, failed) => webpack(configs, (error, stats) => {
            if (error || stats.hasErrors()) failed(error || new Error(stats.toString({all: false, errors: true})));
            else done();
        }));
        return Object.fromEntries(libraries.map(library => [library, readFileSync(join(out, library + ".js"), "utf8")]));
    } finally {
        rmSync(out, {recursive: true, force: true});
    }
}

function runInNode(script) {
    const logged = [];
    const console = {log: (...args) => logged.push(args.map(String).join(" "))};
    vm.runInNewContext("(function () {\n" + script + "\n})();", {console}, {timeout: 60000});
    return logged;
}

const names = [], scripts = [], node = [];
const entries = readdirSync(join(here, "entries")).filter(f => f.endsWith(".mjs")).sort();
const libraries = entries.map(file => file.replace(/\.mjs$/, ""));
const webpacked = {development: await withWebpack("development", libraries), production: await withWebpack("production", libraries)};
for (const file of entries) {
    const entry = join(here, "entries", file);
    const library = file.replace(/\.mjs$/, "");
    const bundle = await rollupBundle(entry);
    const builds = [["esbuild", "cjs", entry, withEsbuild], ["esbuild", "iife", entry, withEsbuild],
                    ["rollup", "cjs", bundle, withRollup], ["rollup", "iife", bundle, withRollup],
                    ["rollup", "umd", bundle, withRollup]];
    for (const [bundler, format, input, build] of builds) {
        for (const minify of [false, true]) {
            const code = await build(input, format, minify, library);
            const script = formats[format].before + code + "\nconsole.log(JSON.stringify(" + formats[format].lib + ".results()));\n";
            names.push(`${library} ${bundler} ${format}${minify ? " minified" : ""} (${script.length} bytes)`);
            scripts.push(script);
            node.push(runInNode(script));
        }
    }
    for (const mode of ["development", "production"]) {
        const script = webpacked[mode][library] + "\nconsole.log(JSON.stringify(Lib.results()));\n";
        names.push(`${library} webpack ${mode} (${script.length} bytes)`);
        scripts.push(script);
        node.push(runInNode(script));
    }
    await bundle.close();
}
if (update) {
    // Only what this run wrote stays in minified/.
    for (const file of readdirSync(minifiedDir)) {
        if (file.endsWith(".js") && !(file.slice(0, -3) in madeKeys)) rmSync(join(minifiedDir, file));
    }
    writeFileSync(keysFile, JSON.stringify(madeKeys, null, 2) + "\n");
    let licences = "The files of this folder are code of the following packages, bundled by rollup and minified by\n" +
        "terser (tests/script/bundles/build.mjs --update). Their licences follow.\n";
    for (const name of [...bundledPackages].sort()) {
        const folder = join(here, "node_modules", name);
        const licence = readdirSync(folder).find((f) => /^licen[cs]e/i.test(f));
        const named = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
        // A package that ships no licence text is given under the licence its package.json names.
        if (!licence && typeof named.license !== "string") throw new Error(`no licence in ${folder}`);
        const text = licence ? readFileSync(join(folder, licence), "utf8").trim()
                             : `${named.license}, as its package.json states (the package ships no licence text)` +
                               (named.author ? `; author: ${typeof named.author === "string" ? named.author : named.author.name}` : "");
        licences += `\n${"-".repeat(79)}\n${name} ${versionOf(name)}\n${"-".repeat(79)}\n\n` + text + "\n";
    }
    writeFileSync(join(minifiedDir, "LICENSES.txt"), licences);
}
writeFileSync(out, JSON.stringify({names, scripts, node, stale}));
