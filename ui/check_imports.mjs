// Checks the page's folder order: every folder imports only from itself and from the folders
// below it, so the ground never reaches up into what builds on it.
//   shell (the bridge and what every view shares)
//   ← the panels: settings, knowledge, journal, history, usage (each uses only the ground)
//   ← app (the main window, which puts the panels together)
//   ← page (the start-up script and the style sheet)
// Usage: node check_imports.mjs [UI_DIR]; prints every import against the order, exit 1 if any.
import { readdir, readFile } from "node:fs/promises";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const levels = [["shell"], ["settings", "knowledge", "journal", "history", "usage"], ["app"], ["page"]];
const levelOf = new Map(levels.flatMap((folders, level) => folders.map((folder) => [folder, level])));

const root = resolve(process.argv[2] ?? dirname(fileURLToPath(import.meta.url)));
const importPattern = /(?:\bfrom\s*|\bimport\s*\(\s*|@import\s+|\bimport\s+)["']([^"']+)["']/g;

const problems = [];
// A new folder of sources must take its place in the order first.
for (const entry of await readdir(root, { withFileTypes: true }))
  if (entry.isDirectory() && entry.name !== "node_modules" && !levelOf.has(entry.name))
    problems.push(`${entry.name}/ has no place in the order of check_imports.mjs`);
for (const [folder, level] of levelOf) {
  const entries = await readdir(join(root, folder), { recursive: true });
  for (const entry of entries.filter((name) => /\.(tsx?|css)$/.test(name))) {
    const file = join(root, folder, entry);
    const source = await readFile(file, "utf8");
    for (const [, target] of source.matchAll(importPattern)) {
      if (!target.startsWith(".")) continue;
      const targetFolder = relative(root, resolve(dirname(file), target)).split(sep)[0];
      if (targetFolder === folder) continue;
      const targetLevel = levelOf.get(targetFolder);
      // A folder of the same level is a neighbour, not ground: panels do not reach into each other.
      if (targetLevel === undefined || targetLevel >= level)
        problems.push(`${relative(root, file)} imports ${target} (${targetFolder} is not below ${folder})`);
    }
  }
}
for (const line of problems) console.error(line);
if (problems.length > 0) process.exit(1);
console.log(`ui imports: ${levels.map((folders) => folders.join(", ")).join(" ← ")}`);
