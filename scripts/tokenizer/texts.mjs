// The hard texts every fixture tokenizer is checked on.
const lorem = ('Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ' +
    'incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud ' +
    'exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. ').repeat(12);

export const texts = [
  'Hello, world!',
  'The quick brown fox jumps over the lazy dog.',
  '',
  '   ',
  '東京は日本の首都です。ｶﾀｶﾅとカタカナ、ひらがな。',
  '我爱自然语言处理，今天天气很好！𠀀𪜀',
  'I ❤️ NY 👨‍👩‍👧‍👦 🏳️‍🌈 👍🏽 🥰 😀🇯🇵',
  'Cafe\u0301 naïve re\u0301sume\u0301 Ångström e\u0301\u0301 \u0301leading',
  'ＡＢＣ　１２３！ｆｕｌｌ－ｗｉｄｔｈ ﬁne ① ㍿ Ⅻ',
  'a\u0000b\u0007c\u200bd\u200de\ufeff f\u00adg\u0085h\ufffdi\u202ej\ue000k\u{110cd}l',
  '  leading and   multiple\t\ttabs\n\nnewlines\r\n   trailing  ',
  '\u00a0\u3000\u2003nbsp\u2028line\u00a0end\u3000',
  '[CLS] hello [SEP] world [MASK]. [cls]x[SEP]y <s>x</s> <mask> [UNK] <unk>',
  'In 2024, 3.14159 ≈ π; ½ ² ① ⅷ 1st 2nd ١٢٣ ๑๒๓',
  '¿Qué? ¡Sí! «quotes» — em-dash… "double" \'single\' `back` $5 #tag @user a_b',
  'مرحبا بالعالم नमस्ते दुनिया क्षत्रिय 안녕하세요 세계 สวัสดีชาวโลก',
  'ΣΊΣΥΦΟΣ ὈΔΥΣΣΕΎΣ İstanbul ıi Straße ǅ ﬃ',
  "don't you'll we've I'm it's they'd  'tis",
  'pneumonoultramicroscopicsilicovolcanoconiosis ' + 'a'.repeat(120) + ' ' + 'ab'.repeat(60),
  // Newer Unicode than the reference's tables: marks, decompositions, cases.
  'a\u1AC1\u0316 e\u1DFA\u0301 ㋿ ꟲ \u{1C89}\u{A7CB} \u{16EA0} 🫠 \u{1FAE8}',
  'ADDED added Added <sw> x<sw>y <sw>! <lr> a <lr> b<lr>c [MASK]d',
  lorem,
];
