import { accessSync, constants, existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, normalize, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';
import { HOTKEY_ACTIONS } from '../src/lib/hotkeys';

const ROOT = resolve(__dirname, '../..');
const README = join(ROOT, 'README.md');
const DOCS = ['README.md', 'CONTRIBUTING.md'];
// This file names wrong names on purpose.
const NOT_SOURCES = [...DOCS, 'readme.test.ts'];

// The README's shortcut table is written by hand; this keeps it equal to the table the program
// registers (tests/fixtures/hotkeys.json ties the page table to the host's), row for row.
it('lists every global shortcut with its default keys and the name the island shows', () => {
  const text = readFileSync(README, 'utf8');
  const start = text.indexOf('<!-- shortcuts:');
  const end = text.indexOf('<!-- end of shortcuts -->');
  expect(start).toBeGreaterThan(-1);
  expect(end).toBeGreaterThan(start);
  const rows = text
    .slice(start, end)
    .split('\n')
    .filter((line) => line.startsWith('|'))
    .slice(2)
    .map((line) => line.split('|').slice(1, -1).map((cell) => cell.trim()));
  expect(rows.map(([keys, name]) => [keys, name])).toEqual(
    // CommandOrControl is the Control key on Linux.
    HOTKEY_ACTIONS.map((a) => [a.default.replace('CommandOrControl', 'Ctrl'), a.label]),
  );
  for (const [, name, what] of rows) expect(what, name).not.toBe('');
});

// What the documents tell a reader to run or look at, checked against the repository, so a renamed
// script, switch, variable or folder cannot leave them behind.

const SKIPPED_FOLDERS = new Set(['.git', 'node_modules', 'build', '.tools', 'dist']);

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (SKIPPED_FOLDERS.has(entry.name) || entry.name.startsWith('build-')) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(path, out);
    else if (entry.isFile() && !NOT_SOURCES.includes(entry.name) && statSync(path).size < 1_000_000) out.push(path);
  }
  return out;
}

let sourceText: string | undefined;
function sources(): string {
  sourceText ??= sourceFiles(ROOT)
    .map((path) => readFileSync(path, 'utf8'))
    .join('\n');
  return sourceText;
}

const read = (path: string) => readFileSync(join(ROOT, path), 'utf8');
// Inline code, and each line of a fenced block.
function codeSpans(text: string): string[] {
  const fences = /^```[^\n]*\n([\s\S]*?)^```$/gm;
  const blockLines = [...text.matchAll(fences)].flatMap((m) => m[1].split('\n').filter((l) => l.trim()));
  const inline = [...text.replace(fences, '').matchAll(/`([^`]+)`/g)].map((m) => m[1].replace(/\s+/g, ' '));
  return [...blockLines, ...inline];
}
const topLevel = new Set(readdirSync(ROOT));

// Folders the scripts create and git ignores: what the documents name under them is made by a script
// or the build, so its last name must appear in one.
const ignoredRoots = read('.gitignore')
  .split('\n')
  .map((line) => line.trim().replace(/\/$/, ''))
  .filter((line) => /^[\w.-]+$/.test(line));

type Problem = string;

function checkPath(path: string, problems: Problem[]) {
  const rel = normalize(path).replace(/\/$/, '');
  if (existsSync(join(ROOT, rel))) return;
  const generated = rel.split(sep).some((part) => ignoredRoots.includes(part));
  const last = rel.split(sep).pop() ?? rel;
  if (generated && (ignoredRoots.includes(last) || sources().includes(last))) return;
  problems.push(`${path}: no such file or folder`);
}

function checkTarget(name: string, problems: Problem[]) {
  if (!new RegExp(`add_executable\\(${name.replace(/[-]/g, '\\-')}[\\s)]`).test(sources())) {
    problems.push(`${name}: no such build target`);
  }
}

// One code span read as shell words: `cd web && ../scripts/with-node npx vitest run tests/x.test.ts`.
function checkCommand(span: string, problems: Problem[]) {
  let cwd = '';
  for (const command of span.split(/\s*(?:&&|\||;)\s*/)) {
    const words = command.split(/\s+/).filter((w) => w !== '' && !/^\d?>/.test(w));
    if (words[0] === 'cd' && words[1]) {
      cwd = join(cwd, words[1]);
      continue;
    }
    const program = words.find((w) => w.includes('/') && !/^[~$<]/.test(w) && !w.includes('='));
    if (!program || program.startsWith('/') || /^https?:/.test(program)) continue;
    const path = normalize(join(cwd, program));
    if (!topLevel.has(path.split(sep)[0]) && !ignoredRoots.includes(path.split(sep)[0])) continue;
    const index = words.indexOf(program);
    const args = words.slice(index + 1);
    const isScript = path.startsWith(`scripts${sep}`);
    checkPath(path, problems);
    // The scripts themselves are run; scripts/lib holds what they source.
    if (isScript && path.split(sep).length === 2 && existsSync(join(ROOT, path))) {
      try {
        accessSync(join(ROOT, path), constants.X_OK);
      } catch {
        problems.push(`${path}: not executable`);
      }
    }
    const builtProgram = path.startsWith(`build${sep}`) && path.split(sep).length > 2 ? path.split(sep) : undefined;
    if (builtProgram) checkTarget(builtProgram[builtProgram.length - 1], problems);
    // The program's own source names its switches: a script's text, or the built program's folder.
    const switchSource = isScript
      ? existsSync(join(ROOT, path))
        ? read(path) + (path.endsWith('setup') ? read('scripts/lib/node-package.bash') : '')
        : ''
      : builtProgram
        ? sourceFiles(join(ROOT, builtProgram.slice(1, -1).join(sep)))
            .map((f) => readFileSync(f, 'utf8'))
            .join('\n')
        : undefined;
    for (const arg of args) {
      if (arg.startsWith('--') && switchSource !== undefined && !switchSource.includes(arg.split('=')[0])) {
        problems.push(`${span}: ${program} has no switch ${arg}`);
      } else if (/^[\w-]+\/[\w./-]*$/.test(arg)) {
        checkPath(join(cwd, arg), problems);
      }
    }
    if (path === join('scripts', 'build')) {
      for (const target of args.filter((a) => !a.startsWith('-'))) checkTarget(target, problems);
    }
  }
}

function checkSpan(span: string, problems: Problem[]) {
  // A build setting: -DNAME=value is a cache variable or option of the build.
  for (const [, name] of span.matchAll(/-D(QUORVANE_\w+)=/g)) {
    if (!new RegExp(`(option\\(|set\\()${name}\\s[^\\n]*`).test(sources())) {
      problems.push(`${span}: no build setting ${name}`);
    }
  }
  // Environment variables and shell variables the documents name are read somewhere.
  for (const [, name] of span.matchAll(/(?:^|\s|\$)([A-Z][A-Z0-9]*_[A-Z0-9_]+|DISPLAY|PACKAGES)(?==|\b)/g)) {
    if (!sources().includes(name)) problems.push(`${span}: nothing uses ${name}`);
  }
  if (/\s/.test(span.trim()) || span.startsWith('scripts/') || span.startsWith('build/')) {
    checkCommand(span, problems);
  } else if (/^\.?[\w-]+(\/[\w.-]*)+$|^[\w-]+\.(md|json|ts|py|sh)$/.test(span)) {
    const first = span.split('/')[0];
    if (topLevel.has(first) || ignoredRoots.includes(first)) checkPath(span, problems);
  }
}

describe('every command, switch, variable and path the documents name', () => {
  it.each(DOCS)('exists in the repository: %s', (doc) => {
    const text = read(doc);
    const problems: Problem[] = [];
    for (const span of codeSpans(text)) checkSpan(span, problems);
    for (const [, target] of text.matchAll(/\]\(([^)#:]+)(#[^)]*)?\)/g)) checkPath(target, problems);
    // Links to headings of the same document.
    const anchors = new Set(
      [...text.matchAll(/^#+ (.+)$/gm)].map((m) =>
        m[1]
          .toLowerCase()
          .replace(/[^\w\s-]/g, '')
          .replace(/\s/g, '-'),
      ),
    );
    for (const [, anchor] of text.matchAll(/\]\(#([^)]+)\)/g)) {
      if (!anchors.has(anchor)) problems.push(`#${anchor}: no such heading`);
    }
    expect(problems).toEqual([]);
  });

  // The checks above must fail on a wrong name, or they pass on anything.
  it.each([
    ['scripts/runn', /no such file/],
    ['scripts/run --prot 8790', /no switch --prot/],
    ['scripts/build quorvane-servise', /no such build target/],
    ['QUORVANE_DEV_SERVISE_URL=http://127.0.0.1:1', /nothing uses/],
    ['cmake -S . -B build -DQUORVANE_TESTZ=OFF', /no build setting/],
    ['build/service/quorvane-service --prot 1', /no switch --prot/],
    ['cd web && ../scripts/with-node npx vitest run tests/nothing.test.ts', /tests\/nothing.test.ts: no such/],
    ['tests/e2e/harnes.py', /no such file/],
    ['.tools/node-modules', /no such file/],
  ])('refuses %s', (span, message) => {
    const problems: Problem[] = [];
    checkSpan(span, problems);
    expect(problems.join('\n')).toMatch(message);
  });
});
