// Builds the console into a folder the gateway serves (default: dist/), and with --tests the
// node test files into build-tests/.
import { build } from "esbuild";
import { cpSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf("--out");
const out = outIndex >= 0 ? resolve(args[outIndex + 1]) : join(here, "dist");

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: [join(here, "src/app.ts")],
  bundle: true,
  format: "esm",
  target: ["chrome110", "firefox115"],
  outfile: join(out, "app.js"),
  minify: true,
  sourcemap: false,
  legalComments: "none",
});
for (const f of ["index.html", "style.css"]) cpSync(join(here, f), join(out, f));

if (args.includes("--tests")) {
  const testOut = join(here, "build-tests");
  rmSync(testOut, { recursive: true, force: true });
  const tests = readdirSync(join(here, "test")).filter((f) => f.endsWith(".test.ts"));
  await build({
    entryPoints: tests.map((f) => join(here, "test", f)),
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: testOut,
    outExtension: { ".js": ".mjs" },
    define: { "import.meta.dirname": JSON.stringify(join(here, "test")) },
  });
}

if (args.includes("--vectors")) {
  const tool = join(here, "build-tests", "make-vectors.mjs");
  await build({ entryPoints: [join(here, "tools/make-vectors.ts")], bundle: true, platform: "node", format: "esm", target: "node20", outfile: tool });
  const { execFileSync } = await import("node:child_process");
  execFileSync(process.execPath, [tool, join(here, "..", "tests", "data", "protocol_vectors.json")], { stdio: "inherit" });
}
