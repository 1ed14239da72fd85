// Starts the real application in the test desktop (Xvfb, openbox, a private
// session bus; see run.sh) under WebKitWebDriver, with its own configuration,
// home and XDG folders, and a tray watcher unless asked for a desktop without
// a tray, and offers the native actions a user would take: minimize, close,
// the tray menu, screenshots.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { Session, request } from './webdriver.mjs';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);

export const env = {
  bin: need('VELL_BIN'),
  chatServer: need('VELL_TEST_CHAT_SERVER'),
  tray: need('VELL_TEST_TRAY'),
  data: need('VELL_TEST_DATA'),
  trayState: need('VELL_TRAY_STATE'),
  out: process.env.VELL_E2E_OUT ?? os.tmpdir(),
};

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run the tests through tests/e2e/run.sh`);
  return v;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value or `ms` pass.
export async function waitFor(fn, { ms = 15000, step = 50, what = 'condition' } = {}) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(step);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The scripted chat server (tests/support/chat_server_main.cpp).
export async function startChatServer({ burst } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-chat-'));
  const portFile = path.join(dir, 'port');
  const args = ['--port-file', portFile];
  if (burst) args.push('--burst', String(burst));
  const child = spawn(env.chatServer, args, { stdio: 'inherit' });
  const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), {
    what: 'the chat server',
  });
  return {
    url: `http://127.0.0.1:${port}/v1`,
    stop() {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The test desktop's tray: a StatusNotifierWatcher reporting a host
// (`vell_test_tray watch`), one per test file. App.launch starts it unless told
// `tray: false`, which stops it, or `tray: 'no-host'` for a watcher that
// reports no host; tests may stop and start it at any time.
let trayWatcher = null;
process.on('exit', () => trayWatcher?.kill('SIGKILL'));

export async function startTrayWatcher({ host = true } = {}) {
  if (trayWatcher?.host === host) return;
  await stopTrayWatcher();
  const child = spawn(env.tray, ['watch', env.trayState, ...(host ? [] : ['no-host'])], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  child.host = host;
  trayWatcher = child;
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await waitFor(() => out.includes('watching') || child.exitCode !== null, { what: 'the tray watcher' });
  if (!out.includes('watching')) throw new Error(`the tray watcher ended with ${child.exitCode}`);
  // It must not keep the test process alive; the exit handler ends it.
  child.stdout.destroy();
  child.unref();
}

export async function stopTrayWatcher() {
  const child = trayWatcher;
  if (!child) return;
  trayWatcher = null;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
}

// An XSETTINGS manager for the test display (xsettingsd) that serves one GTK
// theme name; GTK applications follow its changes while they run. Null when
// xsettingsd is not installed.
export async function startXSettings(themeName) {
  const onPath = (name) =>
    (process.env.PATH ?? '').split(':').some((d) => {
      try {
        fs.accessSync(path.join(d, name), fs.constants.X_OK);
        return true;
      } catch {
        return false;
      }
    });
  if (!onPath('xsettingsd')) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-xsettings-'));
  const config = path.join(dir, 'xsettingsd.conf');
  // Settles once the display's manager serves `name`.
  const serving = (name) =>
    waitFor(
      async () => (await run('dump_xsettings')).stdout.includes(`Net/ThemeName ${JSON.stringify(name)}`),
      { what: `the XSETTINGS theme ${name}` },
    );
  fs.writeFileSync(config, `Net/ThemeName ${JSON.stringify(themeName)}\n`);
  const child = spawn('xsettingsd', ['--config', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await once(child, 'exit');
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await serving(themeName);
  } catch (e) {
    await stop();
    throw new Error(`${e.message}; xsettingsd said: ${log}`);
  }
  return {
    // Serves another theme name: the new file, then a reload (SIGHUP).
    async set(name) {
      fs.writeFileSync(config, `Net/ThemeName ${JSON.stringify(name)}\n`);
      child.kill('SIGHUP');
      await serving(name);
    },
    stop,
  };
}

function writeConfig(dir, { llmUrl, historyDir, model = 'tiny-bert' }) {
  const m = path.join(env.data, 'models', model);
  fs.writeFileSync(
    path.join(dir, 'config.toml'),
    `[vell]
db_path = "data/chunks.db"
chunk_size = 200
chunk_overlap = 20
top_k = 3
score_threshold = -1.0
[embedder]
model_type = "bert"
onnx_path = "${m}/model.onnx"
tokenizer_path = "${m}/tokenizer.json"
doc_prefix = "passage: "
query_prefix = "query: "
embed_batch_size = 4
[llm]
base_url = "${llmUrl}"
model = "test-model"
api_key = "secret-key"
[conversation]
max_history_turns = 10
summary_keep_recent = 2
auto_save_summary = false
summary_dir = "summaries"
history_dir = ${JSON.stringify(historyDir)}
`,
  );
}

// A default browser that only records the links it is given.
function installFakeBrowser(xdgData, xdgConfig, record) {
  const apps = path.join(xdgData, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(xdgConfig, { recursive: true });
  const script = path.join(xdgData, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(apps, 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=${script} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n',
  );
  const handlers = ['http', 'https', 'mailto', 'tel']
    .map((s) => `x-scheme-handler/${s}=fake-browser.desktop`)
    .join('\n');
  fs.writeFileSync(path.join(xdgConfig, 'mimeapps.list'), `[Default Applications]\n${handlers}\n`);
}

// The application's web process (the page's) among its descendants, or null.
export function webProcessOf(appPid) {
  const parent = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      let p = Number(entry);
      while (p > 1 && p !== appPid) p = parent(p);
      if (p === appPid) return Number(entry);
    } catch {}
  }
  return null;
}

export class App {
  // Options: llmUrl (chat server), historyDir (relative to the app's folder or
  // absolute), extraEnv (more environment), tray (false: no tray watcher;
  // 'no-host': a watcher without a tray host).
  static async launch(options = {}) {
    const app = new App();
    await app.start(options);
    return app;
  }

  // `configFile` replaces the generated configuration.
  async start({ llmUrl = 'http://127.0.0.1:9/v1', historyDir = 'history', extraEnv = {}, configFile, tray = true } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-e2e-'));
    const home = path.join(this.dir, 'home');
    const xdgData = path.join(home, '.local', 'share');
    const xdgConfig = path.join(home, '.config');
    fs.mkdirSync(home, { recursive: true });
    writeConfig(this.dir, { llmUrl, historyDir });
    this.browserRecord = path.join(this.dir, 'browser.txt');
    installFakeBrowser(xdgData, xdgConfig, this.browserRecord);
    this.files = {
      stdout: path.join(this.dir, 'stdout.txt'),
      stderr: path.join(this.dir, 'stderr.txt'),
      exit: path.join(this.dir, 'exit-code'),
      pid: path.join(this.dir, 'pid'),
    };
    fs.rmSync(env.trayState, { force: true });
    await (tray ? startTrayWatcher({ host: tray !== 'no-host' }) : stopTrayWatcher());

    const port = await freePort();
    this.driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: xdgData,
        XDG_CONFIG_HOME: xdgConfig,
        XDG_CACHE_HOME: path.join(home, '.cache'),
        VELL_CONFIG: configFile ?? path.join(this.dir, 'config.toml'),
        VELL_BIN: env.bin,
        VELL_STDOUT_FILE: this.files.stdout,
        VELL_STDERR_FILE: this.files.stderr,
        VELL_EXIT_FILE: this.files.exit,
        VELL_PID_FILE: this.files.pid,
        // GTK keeps memory until exit; the leak check would turn exit code 0
        // into a failure in sanitizer builds.
        ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`,
        NO_AT_BRIDGE: '1',
        ...extraEnv,
      },
    });
    this.driverLog = '';
    this.driver.stderr.on('data', (d) => (this.driverLog += d));
    const base = `http://127.0.0.1:${port}`;
    await waitFor(() => request(base, 'GET', '/status').then((s) => s.ready), { what: 'WebKitWebDriver' });
    this.session = await Session.create(base, {
      'webkitgtk:browserOptions': { binary: path.join(here, 'launch-app.sh'), args: [] },
    });
    await this.session.setTimeouts({ script: 60000 });
    this.pid = Number(fs.readFileSync(this.files.pid, 'utf8'));
    // When the process was started (epoch milliseconds).
    this.startedAt = Number(fs.readFileSync(this.files.pid + '.start', 'utf8'));
    await waitFor(
      () => this.session.execute("return !!window.vellShell && document.readyState === 'complete'"),
      { what: 'the page' },
    );
  }

  // Runs an async page function: `body` uses `done(value)` to answer.
  run(body, ...args) {
    return this.session.executeAsync(
      `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
       (async () => { ${body} })().then(done, (e) => done({ thrown: String(e) }));`,
      ...args,
    );
  }

  // Invokes a command through the page API: {ok: value} or {err: text}.
  invoke(cmd, args) {
    return this.session.executeAsync(
      `const done = arguments[2];
       window.vellShell.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));`,
      cmd,
      args ?? {},
    );
  }

  stderr() {
    return fs.existsSync(this.files.stderr) ? fs.readFileSync(this.files.stderr, 'utf8') : '';
  }

  browserLinks() {
    return fs.existsSync(this.browserRecord)
      ? fs.readFileSync(this.browserRecord, 'utf8').split('\n').filter(Boolean)
      : [];
  }

  // Resolves with the exit code once the process has ended.
  async exitCode(ms = 15000) {
    const text = await waitFor(() => fs.existsSync(this.files.exit) && fs.readFileSync(this.files.exit, 'utf8'), {
      ms,
      what: 'the application to exit',
    });
    return Number(text.trim());
  }

  exited() {
    return fs.existsSync(this.files.exit);
  }

  // The X window of the main window (as a decimal string), found among the
  // window manager's clients while it is shown and remembered afterwards.
  async windowId() {
    this.xid ??= await waitFor(
      async () => {
        const { stdout } = await run('wmctrl', ['-lx']);
        const line = stdout.split('\n').find((l) => l.split(/\s+/)[2] === 'com.tamrik.vell-ui.com.tamrik.vell-ui');
        return line && String(Number(line.split(/\s+/)[0]));
      },
      { what: 'the main window' },
    );
    return this.xid;
  }

  async mapState() {
    const { stdout } = await run('xwininfo', ['-id', await this.windowId()]);
    return /Map State: (\w+)/.exec(stdout)?.[1];
  }

  async isActive() {
    try {
      const { stdout } = await run('xdotool', ['getactivewindow']);
      return stdout.trim() === (await this.windowId());
    } catch {
      return false;
    }
  }

  async minimize() {
    await run('xdotool', ['windowminimize', await this.windowId()]);
  }

  // The window manager's close request, as the title bar's close button sends.
  async close() {
    await run('wmctrl', ['-i', '-c', '0x' + Number(await this.windowId()).toString(16)]);
  }

  async tray(...args) {
    const { stdout } = await run(env.tray, [args[0], env.trayState, ...args.slice(1)]);
    return stdout;
  }

  async trayMenu() {
    await waitFor(() => fs.existsSync(env.trayState), { what: 'the tray icon to register' });
    return JSON.parse(await this.tray('menu'));
  }

  async trayClick(label) {
    await waitFor(() => fs.existsSync(env.trayState), { what: 'the tray icon to register' });
    await this.tray('click', label);
  }

  // A screenshot of the whole test display, kept with the test output.
  async screenshot(name) {
    const file = path.join(env.out, `${name}.png`);
    await run('import', ['-window', 'root', file]);
    return file;
  }

  async stop() {
    if (!this.exited() && this.pid) {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {}
      await this.exitCode(5000).catch(() => {});
    }
    this.driver?.kill('SIGKILL');
    if (this.driver && this.driver.exitCode === null) await once(this.driver, 'exit');
    // The web processes outlive the application for a moment and may still be
    // writing their caches: retry, then leave the folder to the system.
    for (let i = 0; i < 20; i++) {
      try {
        fs.rmSync(this.dir, { recursive: true, force: true });
        return;
      } catch {
        await sleep(250);
      }
    }
  }
}
