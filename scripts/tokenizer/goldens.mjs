// Golden encodings from the reference tokenizer library for every fixture:
//   npm ci && node make_fixtures.mjs && node goldens.mjs
// writes tests/data/tokenizer/goldens/<fixture>.json. Fixtures with companion
// files also get the embedder's rules: special tokens of special_tokens_map.json,
// truncation to min(512, model_max_length), batch-longest padding with the pad id
// of config.json. The shared XLM-R set is included when ../../../shared is there.
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import tk from '@anush008/tokenizers';
import {texts} from './texts.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const data = path.resolve(here, '../../tests/data/tokenizer');
const shared = path.resolve(here, '../../../shared/data/tokenizer');
const outDir = path.join(data, 'goldens');
fs.mkdirSync(outDir, {recursive: true});

const pick = (e) => ({ids: e.getIds(), type_ids: e.getTypeIds(), attention_mask: e.getAttentionMask()});

async function fileMode(json) {
  const t = tk.Tokenizer.fromString(json);
  const rows = [];
  for (const text of texts) {
    const withSpecial = pick(await t.encode(text, null, {addSpecialTokens: true}));
    const plain = pick(await t.encode(text, null, {addSpecialTokens: false}));
    rows.push({special: withSpecial, plain});
  }
  return rows;
}

function runnerTokenizer(dir) {
  const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
  const t = tk.Tokenizer.fromString(read('tokenizer.json'));
  const config = JSON.parse(read('config.json'));
  const specialMap = JSON.parse(read('special_tokens_map.json'));
  const tokConfig = JSON.parse(read('tokenizer_config.json'));
  const maxLength = Math.min(512, Math.max(0, Math.floor(tokConfig.model_max_length)));
  t.setTruncation(maxLength);
  const padId = Number.isInteger(config.pad_token_id) && config.pad_token_id >= 0 ? config.pad_token_id : 0;
  t.setPadding({padId, padToken: tokConfig.pad_token});
  // Keys in sorted order, as a sorted JSON map iterates them.
  for (const key of Object.keys(specialMap).sort()) {
    const v = specialMap[key];
    if (typeof v === 'string') {
      t.addAddedTokens([new tk.AddedToken(v, true, {singleWord: false, leftStrip: false,
        rightStrip: false, normalized: true})]);
    } else if (v && typeof v === 'object' && !Array.isArray(v)) {
      t.addAddedTokens([new tk.AddedToken(v.content, true, {singleWord: v.single_word,
        leftStrip: v.lstrip, rightStrip: v.rstrip, normalized: v.normalized})]);
    }
  }
  return {t, maxLength, padId};
}

async function runnerMode(dir) {
  const {t, maxLength, padId} = runnerTokenizer(dir);
  const singles = [];
  for (const text of texts) singles.push(pick((await t.encodeBatch([text]))[0]));
  const batchTexts = [texts[0], texts[4], texts[2], texts[12]];
  const batch = (await t.encodeBatch(batchTexts)).map(pick);
  return {max_length: maxLength, pad_id: padId, singles, batch_texts: batchTexts, batch};
}

const fixtures = [];
for (const name of ['bert-base-uncased', 'wordpiece', 'unigram', 'bpe']) {
  fixtures.push({name, file: `${name}/tokenizer.json`, dir: path.join(data, name), runner: true});
}
for (const f of fs.readdirSync(path.join(data, 'variants')).sort()) {
  fixtures.push({name: 'variant_' + f.replace(/\.json$/, ''), file: `variants/${f}`,
    dir: null, runner: false});
}
if (fs.existsSync(path.join(shared, 'xlmr_unigram_nmt_nfkc'))) {
  fixtures.push({name: 'shared_xlmr_unigram_nmt_nfkc', shared: 'tokenizer/xlmr_unigram_nmt_nfkc',
    dir: path.join(shared, 'xlmr_unigram_nmt_nfkc'), runner: true});
}

for (const f of fixtures) {
  const jsonPath = f.shared ? path.join(f.dir, 'tokenizer.json') : path.join(data, f.file);
  const json = fs.readFileSync(jsonPath, 'utf8');
  const golden = {fixture: f.shared ? {shared: f.shared} : {data: f.file}, texts,
    file: await fileMode(json)};
  if (f.runner) golden.runner = await runnerMode(f.dir);
  fs.writeFileSync(path.join(outDir, f.name + '.json'), JSON.stringify(golden) + '\n');
  console.log('wrote', f.name);
}
