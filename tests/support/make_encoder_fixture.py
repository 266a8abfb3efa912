#!/usr/bin/env python3
"""Makes a small sentence-encoder model of the real architecture with random weights, and the
vectors an independent implementation (PyTorch) computes for a table of sentences.

    make_encoder_fixture.py OUT_DIR            tiny model (committed as the test fixture); its sizes
                                               (hidden 20, head size 10, feed-forward 36) are no
                                               multiples of the encoder's vector widths, so the
                                               tests reach every remainder loop
    make_encoder_fixture.py --full OUT_DIR     random weights of the real size (benchmarks only)

The tokenizer and the forward pass here are written from the model's description, not from the
C++ code, so the tests compare two implementations. Needs python3-torch (Debian) only when run.
"""
import json
import math
import struct
import sys
import unicodedata
from pathlib import Path

import torch

SENTENCES = [
    "Die Datenbank muss skalieren.",
    "Größe und Lösung: beides zählt!",
    "Café, naïve façade — résumé?",
    "数据库 needs 扩展 quickly",
    "unbekanntewortkette xyzq",
    "a" * 300,
    "Wir brauchen Sharding, Replikation und Caching; sonst bricht alles bei 1 Mio. Nutzern zusammen.",
    "",
    "  \t\n ",
    "Hello\u200bWorld \u0000control\u0007chars",
]


# ---- tokenizer (BERT uncased WordPiece) -------------------------------------------------------

def is_whitespace(ch):
    return ch in " \t\n\r" or unicodedata.category(ch) == "Zs"


def is_control(ch):
    if ch in "\t\n\r":
        return False
    return unicodedata.category(ch).startswith("C")


def is_punctuation(ch):
    cp = ord(ch)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(ch).startswith("P")


def is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF
            or 0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF
            or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)


def basic_tokens(text):
    cleaned = []
    for ch in text:
        cp = ord(ch)
        if cp == 0 or cp == 0xFFFD or is_control(ch):
            continue
        cleaned.append(" " if is_whitespace(ch) else ch)
    spaced = []
    for ch in cleaned:
        if is_cjk(ord(ch)):
            spaced += [" ", ch, " "]
        else:
            spaced.append(ch)
    out = []
    for token in "".join(spaced).split():
        token = token.lower()
        token = "".join(c for c in unicodedata.normalize("NFD", token) if unicodedata.category(c) != "Mn")
        current = ""
        for ch in token:
            if is_punctuation(ch):
                if current:
                    out.append(current)
                    current = ""
                out.append(ch)
            else:
                current += ch
        if current:
            out.append(current)
    return out


def wordpiece(token, vocab, max_chars=100):
    if len(token) > max_chars:
        return ["[UNK]"]
    pieces, start = [], 0
    while start < len(token):
        end, found = len(token), None
        while start < end:
            piece = token[start:end]
            if start > 0:
                piece = "##" + piece
            if piece in vocab:
                found = piece
                break
            end -= 1
        if found is None:
            return ["[UNK]"]
        pieces.append(found)
        start = end
    return pieces


def encode(text, vocab, max_length):
    pieces = []
    for token in basic_tokens(text):
        pieces += wordpiece(token, vocab)
    pieces = pieces[: max_length - 2]
    return [vocab["[CLS]"]] + [vocab[p] for p in pieces] + [vocab["[SEP]"]]


# ---- model --------------------------------------------------------------------------------------

def layer_norm(x, weight, bias, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * weight + bias


def forward(ids, w, cfg):
    n = len(ids)
    hidden, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = hidden // heads
    eps = cfg["layer_norm_eps"]
    ids_t = torch.tensor(ids)
    x = (w["embeddings.word_embeddings.weight"][ids_t]
         + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        lin = lambda t, name: t @ w[p + name + ".weight"].T + w[p + name + ".bias"]
        q = lin(x, "attention.self.query").view(n, heads, d).transpose(0, 1)
        k = lin(x, "attention.self.key").view(n, heads, d).transpose(0, 1)
        v = lin(x, "attention.self.value").view(n, heads, d).transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(d)
        ctx = (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(n, hidden)
        x = layer_norm(x + lin(ctx, "attention.output.dense"),
                       w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
        inter = lin(x, "intermediate.dense")
        inter = 0.5 * inter * (1.0 + torch.erf(inter / math.sqrt(2.0)))
        x = layer_norm(x + lin(inter, "output.dense"),
                       w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    pooled = x.mean(0)
    return (pooled / pooled.norm()).tolist()


def write_safetensors(path, tensors):
    header, offset, blobs = {"__metadata__": {"format": "pt"}}, 0, []
    for name, tensor in tensors.items():
        data = tensor.contiguous().numpy().astype("<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensor.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def make_vocab(full):
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    letters = list("abcdefghijklmnopqrstuvwxyzß0123456789")
    punct = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~—")
    words = ["die", "daten", "##bank", "muss", "ska", "##lie", "##ren", "gro", "##ße", "und", "lo", "##sung",
             "cafe", "naive", "facade", "resume", "数", "据", "库", "needs", "quick", "##ly", "wir", "brauchen",
             "sharding", "rep", "##li", "##kation", "caching", "sonst", "alles", "bei", "mio", "nutzer", "##n",
             "zusammen", "hello", "world", "control", "chars", "beides", "za", "##hlt"]
    vocab = specials + letters + ["##" + c for c in letters] + punct + words
    if full:
        vocab += [f"tok{i}" for i in range(30522 - len(vocab))]
    return vocab


def main():
    args = sys.argv[1:]
    full = args[:1] == ["--full"]
    out = Path(args[-1])
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(20261215)
    vocab_list = make_vocab(full)
    vocab = {t: i for i, t in enumerate(vocab_list)}
    cfg = {"architectures": ["BertModel"], "model_type": "bert", "hidden_act": "gelu",
           "hidden_size": 384 if full else 20, "num_hidden_layers": 6 if full else 2,
           "num_attention_heads": 12 if full else 2, "intermediate_size": 1536 if full else 36,
           "max_position_embeddings": 512 if full else 64, "type_vocab_size": 2,
           "vocab_size": len(vocab_list), "layer_norm_eps": 1e-12}
    max_length = 512 if full else 24
    tok_cfg = {"do_lower_case": True, "model_max_length": max_length, "tokenizer_class": "BertTokenizer",
               "unk_token": "[UNK]", "cls_token": "[CLS]", "sep_token": "[SEP]", "pad_token": "[PAD]"}
    h, inter = cfg["hidden_size"], cfg["intermediate_size"]
    scale = 0.5
    w = {
        "embeddings.word_embeddings.weight": torch.randn(len(vocab_list), h) * scale,
        "embeddings.position_embeddings.weight": torch.randn(cfg["max_position_embeddings"], h) * scale,
        "embeddings.token_type_embeddings.weight": torch.randn(2, h) * scale,
        "embeddings.LayerNorm.weight": 1 + torch.randn(h) * 0.1,
        "embeddings.LayerNorm.bias": torch.randn(h) * 0.1,
    }
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for name, shape in [("attention.self.query", (h, h)), ("attention.self.key", (h, h)),
                            ("attention.self.value", (h, h)), ("attention.output.dense", (h, h)),
                            ("intermediate.dense", (inter, h)), ("output.dense", (h, inter))]:
            w[p + name + ".weight"] = torch.randn(*shape) / math.sqrt(shape[1])
            w[p + name + ".bias"] = torch.randn(shape[0]) * 0.1
        for name in ["attention.output.LayerNorm", "output.LayerNorm"]:
            w[p + name + ".weight"] = 1 + torch.randn(h) * 0.1
            w[p + name + ".bias"] = torch.randn(h) * 0.1
    w["pooler.dense.weight"] = torch.randn(h, h) / math.sqrt(h)
    w["pooler.dense.bias"] = torch.zeros(h)

    write_safetensors(out / "model.safetensors", w)
    (out / "vocab.txt").write_text("\n".join(vocab_list) + "\n", encoding="utf-8")
    (out / "config.json").write_text(json.dumps(cfg, indent=2) + "\n")
    (out / "tokenizer_config.json").write_text(json.dumps(tok_cfg, indent=2) + "\n")
    if full:
        return
    cases = []
    with torch.no_grad():
        for sentence in SENTENCES:
            ids = encode(sentence, vocab, max_length)
            cases.append({"text": sentence, "ids": ids, "vector": forward(ids, w, cfg)})
    (out / "expected.json").write_text(json.dumps(cases, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
