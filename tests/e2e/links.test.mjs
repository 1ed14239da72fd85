// Links in replies as a user clicks them: however long, a click never brings the
// application down, and a link of the allowed form is handed to the default browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, waitFor } from './lib/app.mjs';
import { linkOf, startPageChatServer } from './lib/page-chat-server.mjs';

let chat;
let app;
before(async () => {
  chat = await startPageChatServer();
  app = await App.launch({ llmUrl: chat.url });
  await waitFor(() => app.session.execute("return !!document.querySelector('textarea')"), { what: 'the page' });
});
after(async () => {
  await app?.stop();
  chat?.stop();
});

// Asks for a reply with one link of `bytes` and clicks that link.
async function clickLinkOf(bytes) {
  const links = "document.querySelectorAll('.message-wrap.assistant .content a')";
  const before = await app.session.execute(`return ${links}.length`);
  await app.session.sendKeys(await app.session.find('textarea'), `link ${bytes}`);
  await app.session.click(await app.session.find('.send-btn'));
  await waitFor(
    () =>
      app.session.execute(
        `const all = ${links};
         return all.length > ${before} && all[all.length - 1].getAttribute('href').length === ${bytes} &&
           !document.querySelector('textarea').disabled`,
      ),
    { what: `the reply with a ${bytes}-byte link`, ms: 30000 },
  );
  await app.session.execute(`const all = ${links}; all[all.length - 1].dataset.testTarget = '${bytes}'`);
  await app.session.click(await app.session.find(`a[data-test-target="${bytes}"]`));
}

test('a link of 100,000 characters goes to the default browser', async () => {
  await clickLinkOf(100_000);
  await waitFor(() => app.browserLinks().includes(linkOf(100_000)), { what: 'the browser' });
  await app.screenshot('link-long-clicked');
});

test('a link of 1 MiB is handed to the default browser and the application stays up', async () => {
  await clickLinkOf(1 << 20);
  // The launcher refuses an argument that long (the system's limit is 128 KiB);
  // the page reports it, and the application goes on answering.
  await waitFor(() => /Failed to open link: Failed to open https:\/\/example\.com\/a+: /.test(app.stderr()), {
    what: 'the launch to be reported',
  });
  assert.ok(!app.exited());
  assert.equal((await app.invoke('list_sessions')).ok.length, 1);
});
