#!/usr/bin/env python3
"""The comparator of encoder_bench: the same encoder architecture in PyTorch on one thread, on the
same weights and token ids, timed per sentence (batch 1).

    encoder_torch.py MODEL_DIR IDS_JSON RUNS

IDS_JSON holds a list of token-id lists. Prints JSON: the torch version and, per list, the median
milliseconds of RUNS timed passes (after warm-up), in wall-clock and in this thread's processor
time (the fair measure on a machine that others share), and the mean-pooled, normalised vector.
"""
import json
import math
import statistics
import struct
import sys
import time
from pathlib import Path

import torch
import torch.nn.functional as F


def read_safetensors(path):
    data = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__" or entry["dtype"] != "F32":
            continue
        start, end = entry["data_offsets"]
        tensors[name] = torch.frombuffer(bytearray(data[base + start:base + end]), dtype=torch.float32).reshape(entry["shape"])
    return tensors


def encode(ids, w, cfg):
    n = ids.shape[1]
    hidden, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = hidden // heads
    eps = cfg["layer_norm_eps"]
    x = (F.embedding(ids, w["embeddings.word_embeddings.weight"])
         + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = F.layer_norm(x, (hidden,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        lin = lambda t, name: F.linear(t, w[p + name + ".weight"], w[p + name + ".bias"])
        split = lambda t: t.view(1, n, heads, d).transpose(1, 2)
        q, k, v = (split(lin(x, "attention.self." + part)) for part in ("query", "key", "value"))
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(d)
        context = torch.matmul(torch.softmax(scores, dim=-1), v).transpose(1, 2).reshape(1, n, hidden)
        x = F.layer_norm(x + lin(context, "attention.output.dense"), (hidden,),
                         w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
        inner = F.gelu(lin(x, "intermediate.dense"))
        x = F.layer_norm(x + lin(inner, "output.dense"), (hidden,),
                         w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    return F.normalize(x.mean(dim=1), dim=-1)[0]


def main():
    model, ids_file, runs = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    torch.set_num_threads(1)
    cfg = json.loads((model / "config.json").read_text())
    w = read_safetensors(model / "model.safetensors")
    results = []
    with torch.inference_mode():
        for ids in json.loads(Path(ids_file).read_text()):
            tensor = torch.tensor([ids])
            for _ in range(5):
                vector = encode(tensor, w, cfg)
            wall, cpu = [], []
            for _ in range(runs):
                start, start_cpu = time.perf_counter(), time.thread_time()
                vector = encode(tensor, w, cfg)
                wall.append((time.perf_counter() - start) * 1e3)
                cpu.append((time.thread_time() - start_cpu) * 1e3)
            results.append({"tokens": len(ids), "medianMs": statistics.median(wall),
                            "medianCpuMs": statistics.median(cpu), "vector": vector.tolist()})
    print(json.dumps({"torch": torch.__version__, "threads": torch.get_num_threads(), "results": results}))


if __name__ == "__main__":
    main()
