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

  // Every reply is {ok: value} or {err: text}; a failure rejects with the text.
  const call = async (type, fields) => {
    const reply = await post(stringify({ key, type, ...fields }));
    if (reply !== null && typeof reply === 'object' && 'err' in reply) throw reply.err;
    return reply === null || typeof reply !== 'object' ? reply : reply.ok;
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

  // The shell delivers events in batches: [[event, payload], ...].
  const deliver = (k, batch) => {
    if (k !== key) return;
    for (const [event, payload] of batch) {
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
