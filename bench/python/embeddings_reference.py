#!/usr/bin/env python3
"""The Python reference for the embeddings benchmark: sentence-transformers on PyTorch, CPU.

For each thread count (torch.set_num_threads) it measures
  - embeddings per second of model.encode() on a batch of 32 short inputs (about 16 tokens each,
    [CLS] and [SEP] included) and on a batch of 32 long inputs (about 128 tokens), batch_size 32,
    tokenisation included, as a caller of the library pays it;
  - the latency of encoding one short input, as a single in-process call.
It prints one JSON object on standard output: the versions, the machine's load average before and
after, and per thread count the rates and latencies (median and 90th percentile of the repeats).

The inputs are made from a fixed word list with a fixed seed, so every run (and the native side,
which can rebuild them from the "inputs" this prints with --print-inputs) encodes the same texts.

Run from the benchmark's own environment (bench/python/README.md), never from `make test`:
  /work/venv-ref/bin/python bench/python/embeddings_reference.py --threads 1,2
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import statistics
import sys
import time

MODEL = "sentence-transformers/all-MiniLM-L6-v2"

WORDS = (
    "the a river city people water boat bridge market morning evening storm light garden road "
    "train station window teacher student library music painting kitchen bread coffee winter "
    "summer mountain valley forest field village harbour engine computer network signal answer "
    "question story history science report weather journey letter friend family quietly slowly "
    "carefully bright dark old new small large green blue warm cold runs walks reads writes "
    "builds opens closes carries watches remembers explains changes grows falls rises"
).split()


def make_inputs(tokenizer, target_tokens: int, count: int, seed: int) -> list[str]:
    """`count` distinct sentences of about `target_tokens` tokens ([CLS]/[SEP] included)."""
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        words: list[str] = []
        while len(tokenizer(" ".join(words) + ".")["input_ids"]) < target_tokens:
            words.append(rng.choice(WORDS))
        text = " ".join(words) + "."
        if len(tokenizer(text)["input_ids"]) > target_tokens and len(words) > 1:
            text = " ".join(words[:-1]) + "."
        texts.append(text[0].upper() + text[1:])
    return texts


def timed_repeats(fn, min_seconds: float, min_repeats: int) -> list[float]:
    fn()  # warm-up: first-call allocations and thread start
    times = []
    start = time.perf_counter()
    while len(times) < min_repeats or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def p90(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--model", default=MODEL)
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--short-tokens", type=int, default=16)
    parser.add_argument("--long-tokens", type=int, default=128)
    parser.add_argument("--min-seconds", type=float, default=3.0, help="per measurement")
    parser.add_argument("--min-repeats", type=int, default=5)
    parser.add_argument("--print-inputs", action="store_true", help="also print the texts")
    args = parser.parse_args()

    threads = [int(t) for t in args.threads.split(",") if t.strip()]
    if not threads or min(threads) < 1:
        parser.error("--threads needs positive counts")

    import torch
    import sentence_transformers
    from sentence_transformers import SentenceTransformer

    load_before = os.getloadavg()
    model = SentenceTransformer(args.model, device="cpu")
    model.eval()
    tok = model.tokenizer
    sets = {
        "short": make_inputs(tok, args.short_tokens, args.batch, seed=1),
        "long": make_inputs(tok, args.long_tokens, args.batch, seed=2),
    }
    mean_tokens = {
        name: statistics.mean(len(tok(t)["input_ids"]) for t in texts)
        for name, texts in sets.items()
    }

    results = []
    with torch.inference_mode():
        for n in threads:
            torch.set_num_threads(n)
            row = {"threads": n}
            for name, texts in sets.items():
                times = timed_repeats(
                    lambda: model.encode(texts, batch_size=args.batch, convert_to_numpy=True),
                    args.min_seconds,
                    args.min_repeats,
                )
                row[name] = {
                    "embeddings_per_s": round(len(texts) / statistics.median(times), 2),
                    "batch_ms_median": round(1000 * statistics.median(times), 3),
                    "batch_ms_p90": round(1000 * p90(times), 3),
                    "repeats": len(times),
                }
            single = sets["short"][0]
            times = timed_repeats(
                lambda: model.encode([single], convert_to_numpy=True),
                args.min_seconds,
                args.min_repeats,
            )
            row["single_short"] = {
                "latency_ms_median": round(1000 * statistics.median(times), 3),
                "latency_ms_p90": round(1000 * p90(times), 3),
                "repeats": len(times),
            }
            results.append(row)

    report = {
        "reference": "sentence-transformers",
        "model": args.model,
        "python": platform.python_version(),
        "torch": torch.__version__,
        "sentence_transformers": sentence_transformers.__version__,
        "cpu_count": os.cpu_count(),
        "batch": args.batch,
        "mean_tokens": mean_tokens,
        "load_average_before": [round(x, 2) for x in load_before],
        "load_average_after": [round(x, 2) for x in os.getloadavg()],
        "results": results,
    }
    if args.print_inputs:
        report["inputs"] = sets
    json.dump(report, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
