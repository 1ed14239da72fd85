// The page's confinement: its own origin only, allowed links to the default
// browser, the content security policy, and the embedded files.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, sleep, waitFor } from './lib/app.mjs';

let app;
before(async () => {
  app = await App.launch();
});
after(() => app?.stop());

test('the embedded files are served with their types and the policy header; unknown paths get 404', async () => {
  const r = await app.run(`
    const out = {};
    for (const p of ['/', '/index.html', '/app.js', '/style.css', '/img/icon.png', '/favicon.png', '/other.html', '/nope.js', '/img/', '/../index.html', '/index.html?x=1']) {
      const res = await fetch(p);
      out[p] = { status: res.status, type: res.headers.get('content-type'), csp: res.headers.get('content-security-policy'), size: (await res.arrayBuffer()).byteLength };
    }
    done(out);`);
  const csp = r['/index.html'].csp;
  assert.match(csp, /^default-src 'self'; img-src 'self' asset:; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'$/);
  assert.ok(!csp.includes('unsafe-inline'));
  assert.equal(r['/'].status, 200);
  assert.equal(r['/'].size, r['/index.html'].size);
  assert.match(r['/index.html'].type, /^text\/html/);
  assert.match(r['/app.js'].type, /^text\/javascript/);
  assert.match(r['/style.css'].type, /^text\/css/);
  assert.equal(r['/img/icon.png'].type, 'image/png');
  assert.equal(r['/favicon.png'].type, 'image/png');
  assert.equal(r['/index.html?x=1'].status, 200);
  for (const p of ['/nope.js', '/img/']) assert.equal(r[p].status, 404, p);
  for (const p of Object.keys(r)) if (r[p].status === 200) assert.equal(r[p].csp, csp, p);
});

test('the hashed inline script ran; an inline script without a hash and eval are blocked', async () => {
  const r = await app.run(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.head.append(s);
    let evalRan = false;
    try { evalRan = eval('true'); } catch {}
    await new Promise((r) => setTimeout(r, 200));
    done({ inline: window.inlineScriptRan === true, injected: window.injected === true, evalRan, violations });`);
  assert.equal(r.inline, true);
  assert.equal(r.injected, false);
  assert.equal(r.evalRan, false);
  assert.ok(r.violations.length >= 1, JSON.stringify(r.violations));
});

test('an allowed link opens in the default browser and the page stays', async () => {
  await app.session.click(await app.session.find('#allowed-link'));
  await waitFor(() => app.browserLinks().includes('https://example.com/docs'), { what: 'the browser to get the link' });
  assert.equal(await app.session.url(), 'app://localhost/index.html');
  assert.equal(await app.session.execute('return document.getElementById("status").textContent'), 'ready');
});

test('navigation to another origin or a link outside the allow-list is refused', async () => {
  await app.session.click(await app.session.find('#refused-link'));
  await app.session.execute(`window.location.href = 'ftp://example.org/file'`);
  await app.session.execute(`window.location.href = 'http://example.org/elsewhere'`);
  // http://example.org/... matches the allow-list: it goes to the browser instead.
  await waitFor(() => app.browserLinks().includes('http://example.org/elsewhere'), { what: 'the browser to get the link' });
  await sleep(300);
  assert.equal(await app.session.url(), 'app://localhost/index.html');
  assert.equal(await app.session.execute('return document.getElementById("status").textContent'), 'ready');
  assert.ok(!app.browserLinks().some((l) => l.startsWith('ftp:')));
});

test('openUrl hands allowed links to the browser and rejects the others', async () => {
  const r = await app.run(`
    const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? 'undefined' : ok }), (err) => ({ err }));
    done([await settle(window.vellShell.openUrl('mailto:someone@example.com')),
          await settle(window.vellShell.openUrl('file:///etc/passwd')),
          await settle(window.vellShell.openUrl('javascript:alert(1)'))]);`);
  assert.deepEqual(r, [
    { ok: 'undefined' },
    { err: 'URL not allowed: file:///etc/passwd' },
    { err: 'URL not allowed: javascript:alert(1)' },
  ]);
  await waitFor(() => app.browserLinks().includes('mailto:someone@example.com'), { what: 'the mail link' });
});

test('the same-origin page navigates within the app', async () => {
  await app.session.click(await app.session.find('#local-link'));
  await waitFor(async () => (await app.session.url()) === 'app://localhost/other.html', { what: 'the local page' });
  // The API is there on every page of the origin.
  assert.equal(await app.session.execute('return typeof window.vellShell.invoke'), 'function');
});
