// A small client of the W3C WebDriver protocol over fetch, enough to drive the
// application's one window through WebKitWebDriver: sessions, scripts,
// elements, screenshots.
export class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${body?.value?.error ?? ''} ${body?.value?.message ?? ''}`);
    this.error = body?.value?.error;
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities) {
    const r = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, r.sessionId);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `script` (a function body) in the page; `arguments` holds args.
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // Like execute; the script ends by calling arguments[arguments.length - 1].
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  async find(css) {
    const r = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    // The one key of a web element reference is the protocol's element id.
    return Object.values(r)[0];
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  sendKeys(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  text(element) {
    return this.cmd('GET', `/element/${element}/text`);
  }

  title() {
    return this.cmd('GET', '/title');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  // PNG bytes of the page.
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  setTimeouts(timeouts) {
    return this.cmd('POST', '/timeouts', timeouts);
  }

  delete() {
    return request(this.base, 'DELETE', `/session/${this.id}`);
  }
}

export async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const json = text ? JSON.parse(text) : {};
  if (!response.ok) throw new WebDriverError(response.status, json);
  return json.value;
}
