// The page API, window.vellShell. The shell injects this script at document
// start into the top frame of the page's own origin, with the run's command
// key in place of its marker; the key never leaves this closure except inside
// the messages to the shell.
(() => {
  'use strict';
  const key = '@KEY@';
  const channel = window.webkit.messageHandlers.vell;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const listeners = new Map();
  const themeHandlers = new Set();

  // A call's answer comes with the events, under the call's id: {ok: value} or
  // {err: text}; a failure rejects with the text. WebKit's own reply to the
  // message only says that it arrived. Ids start at a random number, so that an
  // answer meant for the page before a reload settles nothing after it.
  const waiting = new Map();
  let lastId = Math.floor(Math.random() * 2 ** 40);
  const call = (type, fields) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      waiting.set(id, { resolve, reject });
      // The key first, then the id: the shell reads both from a call too large to parse.
      post(stringify({ key, id, type, ...fields })).catch((e) => {
        waiting.delete(id);
        reject(String(e?.message ?? e));
      });
    });
  const answer = (id, reply) => {
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    if (reply !== null && typeof reply === 'object' && 'err' in reply) entry.reject(reply.err);
    else entry.resolve(reply?.ok);
  };

  const api = {
    invoke(cmd, args) {
      return call('invoke', { cmd, args: args === undefined ? {} : args });
    },
    async listen(event, handler) {
      if (typeof handler !== 'function') throw 'listen needs a handler function';
      let entries = listeners.get(event);
      if (!entries) listeners.set(event, (entries = new Set()));
      const entry = { handler };
      entries.add(entry);
      return () => {
        entries.delete(entry);
      };
    },
    openDialog(opts) {
      return call('openDialog', { opts: opts === undefined ? {} : opts });
    },
    async openUrl(url) {
      await call('openUrl', { url: String(url) });
    },
    theme() {
      return call('theme', {});
    },
    onThemeChanged(handler) {
      const entry = { handler };
      themeHandlers.add(entry);
      return () => {
        themeHandlers.delete(entry);
      };
    },
  };

  // The shell delivers events and answers in batches, in the order it sent
  // them: [[event, payload] or [id, reply], ...].
  const deliver = (k, batch) => {
    if (k !== key) return;
    for (const [event, payload] of batch) {
      if (typeof event === 'number') {
        answer(event, payload);
        continue;
      }
      const entries = listeners.get(event);
      if (!entries) continue;
      for (const entry of entries) {
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  };
  const themeChanged = (k, theme) => {
    if (k !== key) return;
    for (const entry of themeHandlers) {
      try {
        entry.handler(theme);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const define = (name, value) =>
    Object.defineProperty(window, name, {
      value,
      writable: false,
      configurable: false,
      enumerable: false,
    });
  define('vellShell', Object.freeze(api));
  define('__vellShellDeliver', deliver);
  define('__vellShellTheme', themeChanged);
})();
