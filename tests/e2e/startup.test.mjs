// Start-up failures end the process with one clear line and no window.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { App, env, waitFor } from './lib/app.mjs';

function config(dir, onnx) {
  const m = path.join(env.data, 'models', 'tiny-bert');
  fs.writeFileSync(
    path.join(dir, 'config.toml'),
    `[vell]\ndb_path = "data/chunks.db"\nchunk_size = 200\nchunk_overlap = 20\ntop_k = 3\nscore_threshold = -1.0\n` +
      `[embedder]\nmodel_type = "bert"\nonnx_path = "${onnx ?? m + '/model.onnx'}"\ntokenizer_path = "${m}/tokenizer.json"\n` +
      `doc_prefix = ""\nquery_prefix = ""\nembed_batch_size = 4\n` +
      `[llm]\nbase_url = "http://127.0.0.1:9/v1"\nmodel = "m"\napi_key = "k"\n` +
      `[conversation]\nmax_history_turns = 10\nsummary_keep_recent = 2\nauto_save_summary = false\nsummary_dir = "s"\nhistory_dir = "h"\n`,
  );
}

function runApp(dir, extraEnv) {
  const e = { ...process.env, VELL_CONFIG: path.join(dir, 'config.toml'), HOME: dir, NO_AT_BRIDGE: '1', ...extraEnv };
  for (const [k, v] of Object.entries(e)) if (v === undefined) delete e[k];
  e.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`;
  return spawnSync(env.bin, [], { env: e, encoding: 'utf8', timeout: 60000 });
}

test('without a display the shell fails to start with one line and a non-zero code', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-start-'));
  try {
    config(dir);
    const r = runApp(dir, { DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
    assert.notEqual(r.status, 0);
    assert.equal(r.stderr, "Failed to start the desktop shell: cannot open display ''\n");
    // The state was built first: the database exists.
    assert.ok(fs.existsSync(path.join(dir, 'data', 'chunks.db')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a state that cannot be built ends with code 1 before any window', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-start-'));
  try {
    config(dir, path.join(dir, 'missing.onnx'));
    const r = runApp(dir, {});
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Failed to initialize app state: Failed to init embedder: Failed to read ONNX: .*\n$/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without a tray host the icon falls back to the legacy tray and the window works', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-start-'));
  try {
    config(dir);
    // A session bus of its own, without the StatusNotifierWatcher.
    const e = { ...process.env, VELL_CONFIG: path.join(dir, 'config.toml'), HOME: dir, NO_AT_BRIDGE: '1' };
    e.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`;
    const child = spawn('dbus-run-session', ['--', env.bin], { env: e, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    const id = await waitFor(() => {
      const out = execFileSync('wmctrl', ['-lp'], { encoding: 'utf8' });
      return out.split('\n').find((l) => l.endsWith('HOLLIN_VELL/UI'))?.split(/\s+/)[0];
    }, { what: 'the window' });
    execFileSync('wmctrl', ['-i', '-c', id]);
    assert.equal(await exited, 0, stderr);
    assert.ok(!/CRITICAL|WARNING/.test(stderr), stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('where the kernel gives huge pages on request the application restarts itself once to get them for its heap', async () => {
  let mode = '';
  try {
    mode = fs.readFileSync('/sys/kernel/mm/transparent_hugepage/enabled', 'utf8');
  } catch {}
  const app = await App.launch({});
  try {
    // The environment the running program image started with: after the restart, the one it set.
    const tunables = fs
      .readFileSync(`/proc/${app.pid}/environ`, 'utf8')
      .split('\0')
      .filter((v) => v.startsWith('GLIBC_TUNABLES='));
    assert.deepEqual(tunables, mode.includes('[madvise]') ? ['GLIBC_TUNABLES=glibc.malloc.hugetlb=1'] : []);
    assert.equal(await app.session.execute('return document.title'), 'Vell');
  } finally {
    await app.stop();
  }
});
