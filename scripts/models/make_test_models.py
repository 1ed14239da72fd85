#!/usr/bin/python3
"""Builds small BERT-like ONNX encoders for the embedder tests, with numpy
reference outputs, and (with --minilm DIR) a random encoder of the size of
all-MiniLM-L6-v2 for the embedding benchmark.

Needs Debian's python3-onnx (1.12, opset <= 17) and python3-numpy; run with
/usr/bin/python3. Test outputs go to tests/data/models/ and are committed.
"""
import argparse
import json
import math
import os
import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = [
    "the", "quick", "brown", "fox", "jump", "##s", "##ed", "over", "lazy", "dog", "hello",
    "world", "a", "cat", "sat", "on", "mat", "query", "passage", "vell", "##o", "emb",
    "##ed", "##ding", "tiny", "model", "test", "is", "of", "and", ".", ",", ":", "!", "?",
]
MAX_LEN = 16  # model_max_length of the test models, so truncation is cheap to test


def tiny_vocab():
    vocab = {}
    for tok in SPECIALS + WORDS:
        vocab.setdefault(tok, len(vocab))
    return vocab


# ---------------------------------------------------------------- tokenizer --

def tokenizer_json(vocab):
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True} for t in SPECIALS]
    cls, sep = vocab["[CLS]"], vocab["[SEP]"]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [cls], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [sep], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def encode(text, vocab, max_len):
    """WordPiece for lower-case ASCII text: what the tokenizer file describes."""
    ids = []
    for word in re.findall(r"[a-z0-9]+|[^\sa-z0-9]", text.lower()):
        start, pieces = 0, []
        while start < len(word):
            end = len(word)
            while end > start:
                piece = word[start:end] if start == 0 else "##" + word[start:end]
                if piece in vocab:
                    break
                end -= 1
            if end == start:
                pieces = [vocab["[UNK]"]]
                break
            pieces.append(vocab[piece])
            start = end
        ids.extend(pieces)
    ids = ids[: max_len - 2]
    return [vocab["[CLS]"]] + ids + [vocab["[SEP]"]]


# -------------------------------------------------------------------- model --

class Builder:
    def __init__(self, seed, scale):
        self.rng = np.random.default_rng(seed)
        self.scale = scale
        self.nodes, self.inits, self.w = [], [], {}
        self.count = 0

    def weight(self, name, shape, scale=None, value=None):
        if value is None:
            value = self.rng.normal(0.0, scale or self.scale, size=shape)
        value = np.asarray(value, dtype=np.float32)
        self.w[name] = value
        self.inits.append(numpy_helper.from_array(value, name))
        return name

    def const(self, name, value, dtype):
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, **attrs):
        self.count += 1
        out = f"{op_type.lower()}_{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out


def build_model(path, *, vocab_size, hidden, layers, heads, ffn, max_pos, type_ids, output,
                seed, scale):
    """Writes the model and returns its weights for the numpy reference."""
    b = Builder(seed, scale)
    dh = hidden // heads
    b.weight("word_emb", (vocab_size, hidden))
    b.weight("pos_emb", (max_pos, hidden))
    if type_ids:
        b.weight("type_emb", (2, hidden))
    b.weight("emb_ln_g", None, value=1.0 + b.rng.normal(0, 0.1, hidden))
    b.weight("emb_ln_b", (hidden,), scale=0.1)
    one_i = b.const("one_i64", 1, np.int64)
    zero_i = b.const("zero_i64", 0, np.int64)
    x = b.op("Gather", ["word_emb", "input_ids"])
    seq = b.op("Gather", [b.op("Shape", ["input_ids"]), one_i], axis=0)
    pos = b.op("Gather", ["pos_emb", b.op("Range", [zero_i, seq, one_i])])
    x = b.op("Add", [x, pos])
    if type_ids:
        x = b.op("Add", [x, b.op("Gather", ["type_emb", "token_type_ids"])])
    x = b.op("LayerNormalization", [x, "emb_ln_g", "emb_ln_b"], axis=-1, epsilon=1e-12)

    mask = b.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    mask = b.op("Unsqueeze", [mask, b.const("axes_12", [1, 2], np.int64)])
    bias = b.op("Mul", [b.op("Sub", [b.const("one_f", 1.0, np.float32), mask]),
                        b.const("neg_big", -10000.0, np.float32)])
    split = b.const("split_shape", [0, 0, heads, dh], np.int64)
    merge = b.const("merge_shape", [0, 0, hidden], np.int64)
    inv_sqrt = b.const("inv_sqrt_dh", 1.0 / math.sqrt(dh), np.float32)
    half = b.const("half", 0.5, np.float32)
    inv_sqrt2 = b.const("inv_sqrt2", 1.0 / math.sqrt(2.0), np.float32)

    def dense(inp, name, n_in, n_out):
        b.weight(name + "_w", (n_in, n_out))
        b.weight(name + "_b", (n_out,), scale=0.05)
        return b.op("Add", [b.op("MatMul", [inp, name + "_w"]), name + "_b"])

    for l in range(layers):
        p = f"l{l}_"
        q = b.op("Transpose", [b.op("Reshape", [dense(x, p + "q", hidden, hidden), split])],
                 perm=[0, 2, 1, 3])
        k = b.op("Transpose", [b.op("Reshape", [dense(x, p + "k", hidden, hidden), split])],
                 perm=[0, 2, 3, 1])
        v = b.op("Transpose", [b.op("Reshape", [dense(x, p + "v", hidden, hidden), split])],
                 perm=[0, 2, 1, 3])
        s = b.op("Add", [b.op("Mul", [b.op("MatMul", [q, k]), inv_sqrt]), bias])
        ctx = b.op("MatMul", [b.op("Softmax", [s], axis=-1), v])
        ctx = b.op("Reshape", [b.op("Transpose", [ctx], perm=[0, 2, 1, 3]), merge])
        b.weight(p + "ln1_g", None, value=1.0 + b.rng.normal(0, 0.1, hidden))
        b.weight(p + "ln1_b", (hidden,), scale=0.1)
        x = b.op("LayerNormalization", [b.op("Add", [x, dense(ctx, p + "o", hidden, hidden)]),
                                        p + "ln1_g", p + "ln1_b"], axis=-1, epsilon=1e-12)
        f = dense(x, p + "f1", hidden, ffn)
        gelu = b.op("Mul", [b.op("Mul", [f, half]),
                            b.op("Add", [b.op("Erf", [b.op("Mul", [f, inv_sqrt2])]), "one_f"])])
        b.weight(p + "ln2_g", None, value=1.0 + b.rng.normal(0, 0.1, hidden))
        b.weight(p + "ln2_b", (hidden,), scale=0.1)
        x = b.op("LayerNormalization", [b.op("Add", [x, dense(gelu, p + "f2", ffn, hidden)]),
                                        p + "ln2_g", p + "ln2_b"], axis=-1, epsilon=1e-12)

    b.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    hidden_out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                               ["batch", "sequence", hidden])
    if output == "3d":
        outputs = [hidden_out]
    elif output == "2d":
        # A pooled row declared before the hidden states: the first output counts.
        first = b.op("Gather", [x, zero_i], axis=1)
        b.nodes.append(helper.make_node(
            "Tanh", [dense(first, "pool", hidden, hidden)], ["pooler_output"]))
        outputs = [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT,
                                                 ["batch", hidden]), hidden_out]
    elif output == "4d":
        b.nodes.append(helper.make_node("Unsqueeze", [x, b.const("axes_1", [1], np.int64)],
                                        ["stacked"]))
        outputs = [helper.make_tensor_value_info("stacked", TensorProto.FLOAT,
                                                 ["batch", 1, "sequence", hidden])]
    else:
        raise ValueError(output)

    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if type_ids else [])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in names]
    graph = helper.make_graph(b.nodes, "encoder", inputs, outputs, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="make_test_models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return b.w


# ---------------------------------------------------------------- reference --

def layer_norm(x, g, b, eps=1e-12):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return ((x - mean) / np.sqrt(var + eps) * g + b).astype(np.float32)


def forward(w, ids, mask, *, layers, heads, type_ids, output):
    """The model's first output in float64 numpy, for a padded batch."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    ids, mask = np.asarray(ids), np.asarray(mask, dtype=np.float64)
    bsz, t = ids.shape
    hidden = w["word_emb"].shape[1]
    dh = hidden // heads
    x = w["word_emb"][ids] + w["pos_emb"][np.arange(t)][None]
    if type_ids:
        x = x + w["type_emb"][np.zeros_like(ids)]
    x = layer_norm(x, w["emb_ln_g"], w["emb_ln_b"]).astype(np.float64)
    bias = (1.0 - mask)[:, None, None, :] * -10000.0
    erf = np.vectorize(math.erf)
    for l in range(layers):
        p = f"l{l}_"

        def dense(inp, name):
            return inp @ w[name + "_w"] + w[name + "_b"]

        def heads_of(y):
            return y.reshape(bsz, t, heads, dh).transpose(0, 2, 1, 3)

        q, k, v = (heads_of(dense(x, p + n)) for n in "qkv")
        s = q @ k.transpose(0, 1, 3, 2) / math.sqrt(dh) + bias
        s = np.exp(s - s.max(-1, keepdims=True))
        s = s / s.sum(-1, keepdims=True)
        ctx = (s @ v).transpose(0, 2, 1, 3).reshape(bsz, t, hidden)
        x = layer_norm(x + dense(ctx, p + "o"), w[p + "ln1_g"], w[p + "ln1_b"]).astype(np.float64)
        f = dense(x, p + "f1")
        f = 0.5 * f * (1.0 + erf(f / math.sqrt(2.0)))
        x = layer_norm(x + dense(f, p + "f2"), w[p + "ln2_g"], w[p + "ln2_b"]).astype(np.float64)
    if output == "2d":
        return np.tanh(x[:, 0] @ w["pool_w"] + w["pool_b"])
    return x


def normalise(v):
    v = np.asarray(v, dtype=np.float32)
    s = np.float32(0.0)
    for e in v:
        s = np.float32(s + e * e)
    return (v / (np.sqrt(s) + np.float32(1e-12))).astype(np.float32)


# --------------------------------------------------------------------- main --

TEXTS = [
    "hello world",
    "The quick brown fox jumped over the lazy dog.",
    "query: hello world",
    "passage: a cat sat on the mat",
    "vello, tiny embedding model!",
    "zebra xylophone",
    "",
    "the quick brown fox jumps over the lazy dog and the cat sat on the mat",
]

TEST_MODELS = [
    # name, token_type_ids, first output
    ("tiny-bert", True, "3d"),
    ("tiny-bert-no-types", False, "3d"),
    ("tiny-bert-2d", False, "2d"),
    ("tiny-bert-4d", True, "4d"),
]
TINY = dict(hidden=16, layers=1, heads=2, ffn=32)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, ensure_ascii=False)
        f.write("\n")


def companions(directory, max_len, pad_id):
    write_json(os.path.join(directory, "config.json"),
               {"model_type": "bert", "pad_token_id": pad_id})
    write_json(os.path.join(directory, "special_tokens_map.json"),
               {"cls_token": "[CLS]", "sep_token": "[SEP]", "pad_token": "[PAD]",
                "unk_token": "[UNK]",
                "mask_token": {"content": "[MASK]", "single_word": False, "lstrip": True,
                               "rstrip": False, "normalized": False}})
    write_json(os.path.join(directory, "tokenizer_config.json"),
               {"model_max_length": max_len, "pad_token": "[PAD]", "do_lower_case": True})


def make_test_models(out_dir):
    vocab = tiny_vocab()
    ids = [encode(t, vocab, MAX_LEN) for t in TEXTS]
    longest = max(len(i) for i in ids)
    padded = [i + [0] * (longest - len(i)) for i in ids]
    mask = [[1] * len(i) + [0] * (longest - len(i)) for i in ids]
    reference = {"texts": TEXTS, "ids": ids, "vectors": {}}
    for seed, (name, type_ids, output) in enumerate(TEST_MODELS, start=1):
        d = os.path.join(out_dir, name)
        os.makedirs(d, exist_ok=True)
        w = build_model(os.path.join(d, "model.onnx"), vocab_size=len(vocab), max_pos=MAX_LEN,
                        type_ids=type_ids, output=output, seed=seed, scale=0.5, **TINY)
        write_json(os.path.join(d, "tokenizer.json"), tokenizer_json(vocab))
        companions(d, MAX_LEN, 0)
        if output == "4d":
            continue
        out = forward(w, padded, mask, layers=TINY["layers"], heads=TINY["heads"],
                      type_ids=type_ids, output=output)
        rows = out[:, 0] if output == "3d" else out
        reference["vectors"][name] = [[float(x) for x in normalise(r)] for r in rows]
    with open(os.path.join(out_dir, "reference.json"), "w", encoding="utf-8") as f:
        json.dump(reference, f)
        f.write("\n")
    make_wide_attention(os.path.join(out_dir, "wide-attention"), vocab)


# Most of this encoder's working memory is attention scores (16 heads over up
# to 512 positions), so the memory of a run of long texts is large enough to
# measure while the file stays small.
WIDE = dict(hidden=32, layers=1, heads=16, ffn=64)


def make_wide_attention(d, vocab):
    os.makedirs(d, exist_ok=True)
    build_model(os.path.join(d, "model.onnx"), vocab_size=len(vocab), max_pos=512,
                type_ids=False, output="3d", seed=7, scale=0.5, **WIDE)
    write_json(os.path.join(d, "tokenizer.json"), tokenizer_json(vocab))
    companions(d, 512, 0)
    write_json(os.path.join(d, "config.json"),
               {"model_type": "bert", "pad_token_id": 0, "hidden_size": WIDE["hidden"],
                "num_attention_heads": WIDE["heads"], "num_hidden_layers": WIDE["layers"],
                "intermediate_size": WIDE["ffn"]})


def make_minilm(out_dir):
    """Random weights with the dimensions of all-MiniLM-L6-v2 (about 90 MB)."""
    os.makedirs(out_dir, exist_ok=True)
    build_model(os.path.join(out_dir, "model.onnx"), vocab_size=30522, hidden=384, layers=6,
                heads=12, ffn=1536, max_pos=512, type_ids=True, output="3d", seed=42,
                scale=0.02)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "tests", "data", "models"))
    parser.add_argument("--minilm", metavar="DIR", help="write only the benchmark encoder to DIR")
    args = parser.parse_args()
    if args.minilm:
        make_minilm(args.minilm)
    else:
        make_test_models(os.path.normpath(args.out))


if __name__ == "__main__":
    main()
