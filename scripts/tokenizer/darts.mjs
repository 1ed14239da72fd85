// A small darts-clone double-array builder, enough to write SentencePiece
// precompiled character maps for test fixtures.
//
// Layout: a node's unit holds its label (low 8 bits), a has-leaf flag (bit 8)
// and the offset to its children's base (bits 10..30). The child for byte c
// sits at base ^ c; the value of a key ending at a node sits at that node's
// base (slot c = 0) with bit 31 set.

export function buildDoubleArray(entries /* [[Uint8Array key, value]] sorted by key */) {
  // Build a plain trie first.
  const root = {children: new Map(), value: null};
  for (const [key, value] of entries) {
    let n = root;
    for (const b of key) {
      if (b === 0) throw new Error('keys cannot hold NUL');
      if (!n.children.has(b)) n.children.set(b, {children: new Map(), value: null});
      n = n.children.get(b);
    }
    n.value = value;
  }
  const units = [];
  const used = new Set();
  const usedBases = new Set();
  const ensure = (i) => { while (units.length <= i) units.push(0); };
  const place = (node, pos) => {
    const slots = [...node.children.keys()];
    if (node.value !== null) slots.push(0);
    if (slots.length === 0) return null;
    for (let base = 1; ; ++base) {
      if (usedBases.has(base)) continue;
      if ((pos ^ base) >= (1 << 21)) throw new Error('array too large');
      if (slots.every((c) => !used.has(base ^ c))) {
        usedBases.add(base);
        for (const c of slots) used.add(base ^ c);
        return base;
      }
    }
  };
  used.add(0);
  const queue = [[root, 0, 0]];
  while (queue.length) {
    const [node, pos, label] = queue.shift();
    const base = place(node, pos);
    ensure(pos);
    let unit = label;
    if (base !== null) unit |= (pos ^ base) << 10;
    if (node.value !== null) {
      unit |= 1 << 8;
      ensure(base);
      units[base] = ((1 << 31) | node.value) >>> 0;
    }
    units[pos] = unit >>> 0;
    if (base !== null) {
      for (const [c, child] of [...node.children.entries()].sort((a, b) => a[0] - b[0])) {
        queue.push([child, base ^ c, c]);
      }
    }
  }
  // Whole 256-unit blocks: lookups may probe anywhere in a child's block.
  const size = Math.ceil(units.length / 256) * 256;
  ensure(size - 1);
  return Uint32Array.from(units);
}

// The charsmap blob: trie size in bytes, the units, then the NUL-terminated
// replacement strings.
export function buildCharsmap(map /* {from: to} */) {
  const enc = new TextEncoder();
  let blob = [];
  const offsets = new Map();
  for (const to of new Set(Object.values(map))) {
    offsets.set(to, blob.length);
    blob.push(...enc.encode(to), 0);
  }
  const entries = Object.entries(map)
      .map(([from, to]) => [enc.encode(from), offsets.get(to)])
      .sort((a, b) => Buffer.compare(Buffer.from(a[0]), Buffer.from(b[0])));
  const units = buildDoubleArray(entries);
  const out = Buffer.alloc(4 + units.length * 4 + blob.length);
  out.writeUInt32LE(units.length * 4, 0);
  units.forEach((u, i) => out.writeUInt32LE(u, 4 + i * 4));
  Buffer.from(blob).copy(out, 4 + units.length * 4);
  return out;
}
