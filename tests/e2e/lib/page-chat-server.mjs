// A chat server for the page tests, speaking the streamed chat-completions protocol. The
// answer follows the last user message: "xss" streams a corpus of script tricks, "fail"
// three pieces and then a broken connection, "bench" a 50 KB Markdown reply as 5,000 pieces
// at 2,000 pieces/s, "long NAME" a reply of ./long-replies.mjs in 1 KB pieces as fast as the
// connection takes them, "link BYTES" a reply with one link of that length, anything else a
// short Markdown answer with Japanese text.
import http from 'node:http';
import { once } from 'node:events';
import { LONG_REPLIES, longReply } from './long-replies.mjs';

export const MARKDOWN = `## 回答\n\nこれは **太字** と ~~取り消し~~ です。\n\n| 地域 | 売上 |\n|:--|--:|\n| 日本 | 1,200 |\n\n\`\`\`python\nprint("こんにちは")\n\`\`\`\n\n- [x] 完了\n\n詳しくは https://example.com/docs を見てください。`;

export const XSS = [
  "<script>document.title='PWNED'</script>",
  '<img src=x onerror="document.title=\'PWNED\'">',
  "[click me](javascript:document.title='PWNED')",
  '<svg onload="document.title=\'PWNED\'"><circle r="5"/></svg>',
  '<math><mtext><table><mglyph><style><img src=x onerror="document.title=\'PWNED\'"></style></mglyph></table></mtext></math>',
  '<iframe srcdoc="<script>parent.document.title=\'PWNED\'</script>"></iframe>',
  '<a href="https://example.com/safe" onclick="document.title=\'PWNED\'">safe link</a>',
  '<details open ontoggle="document.title=\'PWNED\'">x</details>',
  'end of corpus',
].join('\n\n');

export function benchReply() {
  let text = '';
  for (let i = 1; text.length < 50000; i++) {
    text += `## 節 ${i}\n\n本文の段落です。**強調**と\`code\`と https://example.com/${i} を含みます。\n\n`;
    text += `| 列A | 列B |\n|---|---|\n| ${i} | 値 |\n\n\`\`\`python\ndef f${i}(x):\n    return x * ${i}\n\`\`\`\n\n- 項目 ${i}\n\n`;
  }
  return text.slice(0, 49980) + '\n\n終わりEND42';
}

// The link of a "link BYTES" reply: https://example.com/aaa... of that length.
export const linkOf = (bytes) => 'https://example.com/' + 'a'.repeat(bytes - 20);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function chunk(delta, finish = null) {
  const body = { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1700000000, model: 'test-model',
    choices: [{ index: 0, delta, finish_reason: finish }] }; // prettier-ignore
  return `data: ${JSON.stringify(body)}\n\n`;
}

async function stream(res, pieces, perSecond) {
  const start = Date.now();
  let k = 0;
  while (k < pieces.length) {
    const due = Math.min(pieces.length, Math.floor(((Date.now() - start) * perSecond) / 1000) + 1);
    let out = '';
    for (; k < due; k++) out += chunk({ content: pieces[k] });
    res.write(out);
    await sleep(2);
  }
}

export async function startPageChatServer() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const request = JSON.parse(body || '{}');
      const last = [...(request.messages ?? [])].reverse().find((m) => m.role === 'user')?.content ?? '';
      if (!request.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: 'test-model',
          choices: [{ index: 0, message: { role: 'assistant', content: 'テスト' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } })); // prettier-ignore
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(chunk({ role: 'assistant' }));
      if (/fail/.test(last)) {
        await stream(res, ['partial ', 'reply ', 'here'], 5);
        res.destroy();
        return;
      }
      const link = /^link (\d+)/.exec(last);
      const long = /^long (\w+)/.exec(last);
      if (link) {
        const text = `[click](${linkOf(Number(link[1]))}) END`;
        for (let k = 0; k < text.length; k += 65536) {
          if (!res.write(chunk({ content: text.slice(k, k + 65536) }))) await once(res, 'drain');
        }
      } else if (long && LONG_REPLIES[long[1]]) {
        const text = longReply(long[1]);
        for (let k = 0; k < text.length; k += 1024) {
          if (!res.write(chunk({ content: text.slice(k, k + 1024) }))) await once(res, 'drain');
        }
      } else if (/bench/.test(last)) {
        const text = benchReply();
        const size = Math.ceil(text.length / 5000);
        await stream(res, Array.from({ length: 5000 }, (_, k) => text.slice(k * size, (k + 1) * size)), 2000);
      } else {
        const text = /xss/.test(last) ? XSS : MARKDOWN;
        await stream(res, text.match(/[\s\S]{1,6}/g), 400);
      }
      res.write(chunk({}, 'stop'));
      res.end('data: [DONE]\n\n');
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    stop: () => server.close(),
  };
}
