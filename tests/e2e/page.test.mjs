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

// The page's own elements are not assumed: links are added by the tests.
function addLink(app, id, href) {
  return app.session.execute(
    `const a = document.createElement('a'); a.id = arguments[0]; a.href = arguments[1]; a.textContent = arguments[0];
     a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;padding:20px;background:#fff';
     document.body.append(a);`,
    id,
    href,
  );
}

test('the embedded files are served with their types and the policy header; unknown paths get 404', async () => {
  const r = await app.run(`
    const doc = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
    const refs = [...doc.querySelectorAll('script[src], link[rel=stylesheet][href], link[rel=icon][href]')]
      .map((e) => new URL(e.getAttribute('src') ?? e.getAttribute('href'), location.href).pathname);
    const inline = [...doc.querySelectorAll('script:not([src])')].length;
    const out = {};
    for (const p of ['/', '/index.html', ...refs, '/favicon.png', '/nope.js', '/img/', '/../index.html', '/index.html?x=1']) {
      const res = await fetch(p);
      out[p] = { status: res.status, type: res.headers.get('content-type'), csp: res.headers.get('content-security-policy'), size: (await res.arrayBuffer()).byteLength };
    }
    done({ out, refs, inline });`);
  const { out, refs, inline } = r;
  const csp = out['/index.html'].csp;
  assert.match(csp, /^default-src 'self'; img-src 'self' asset:(; script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+)?$/);
  assert.ok(!csp.includes('unsafe-inline'));
  // One hash per inline script of the document.
  assert.equal((csp.match(/'sha256-/g) ?? []).length, inline);
  assert.equal(out['/'].status, 200);
  assert.equal(out['/'].size, out['/index.html'].size);
  assert.match(out['/index.html'].type, /^text\/html/);
  assert.ok(refs.length > 0);
  for (const p of refs) {
    assert.equal(out[p].status, 200, p);
    const want = p.endsWith('.js') ? /^text\/javascript/ : p.endsWith('.css') ? /^text\/css/ : /^image\//;
    assert.match(out[p].type, want, p);
  }
  assert.equal(out['/favicon.png'].type, 'image/png');
  assert.equal(out['/index.html?x=1'].status, 200);
  for (const p of ['/nope.js', '/img/']) assert.equal(out[p].status, 404, p);
  for (const p of Object.keys(out)) if (out[p].status === 200) assert.equal(out[p].csp, csp, p);
});

test('an inline script without a hash and eval are blocked', async () => {
  const r = await app.run(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.head.append(s);
    let evalRan = false;
    try { evalRan = eval('true'); } catch {}
    await new Promise((r) => setTimeout(r, 200));
    done({ injected: window.injected === true, evalRan, violations });`);
  assert.equal(r.injected, false);
  assert.equal(r.evalRan, false);
  assert.ok(r.violations.length >= 1, JSON.stringify(r.violations));
});

test('an allowed link opens in the default browser and the page stays', async () => {
  await app.session.execute('window.stayed = true');
  await addLink(app, 'allowed-link', 'https://example.com/docs');
  await app.session.click(await app.session.find('#allowed-link'));
  await waitFor(() => app.browserLinks().includes('https://example.com/docs'), { what: 'the browser to get the link' });
  assert.equal(await app.session.url(), 'app://localhost/');
  assert.equal(await app.session.execute('return window.stayed'), true);
});

test('navigation to another origin or a link outside the allow-list is refused', async () => {
  await addLink(app, 'refused-link', 'ftp://example.com/file');
  await app.session.click(await app.session.find('#refused-link'));
  await app.session.execute(`window.location.href = 'ftp://example.org/file'`);
  await app.session.execute(`window.location.href = 'http://example.org/elsewhere'`);
  // http://example.org/... matches the allow-list: it goes to the browser instead.
  await waitFor(() => app.browserLinks().includes('http://example.org/elsewhere'), { what: 'the browser to get the link' });
  await sleep(300);
  assert.equal(await app.session.url(), 'app://localhost/');
  assert.equal(await app.session.execute('return window.stayed'), true);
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

test('the page may navigate within its own origin, and has the API there', async () => {
  await app.session.execute(`window.location.href = '/?again'`);
  await waitFor(async () => (await app.session.url()) === 'app://localhost/?again', { what: 'the reload' });
  await waitFor(() => app.session.execute("return !!window.vellShell && document.readyState === 'complete' && !window.stayed"), {
    what: 'the new document',
  });
  assert.equal(await app.session.execute('return typeof window.vellShell.invoke'), 'function');
});
