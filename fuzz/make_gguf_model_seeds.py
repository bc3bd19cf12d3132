#!/usr/bin/env python3
"""Writes the seed corpus of the gguf_model fuzz target: tiny decoders (one block, embedding 32)
of each architecture and tokeniser kind, small enough for the fuzzer to mutate quickly.

    fuzz/make_gguf_model_seeds.py fuzz/corpus/gguf_model
"""
import random
import struct
import sys

ALIGN = 32
U32, I32, F32, BOOL, STRING, ARRAY = 4, 5, 6, 7, 8, 9
T_F32, T_F16, T_Q4_0, T_Q8_0 = 0, 1, 2, 8


def gstr(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def value(kind, v):
    if kind == U32:
        return struct.pack("<I", v)
    if kind == I32:
        return struct.pack("<i", v)
    if kind == F32:
        return struct.pack("<f", v)
    if kind == BOOL:
        return struct.pack("<B", 1 if v else 0)
    if kind == STRING:
        return gstr(v)
    elem, items = v
    return struct.pack("<IQ", elem, len(items)) + b"".join(value(elem, i) for i in items)


def encode(kind, values, rng):
    if kind == T_F32:
        return struct.pack("<%df" % len(values), *values)
    if kind == T_F16:
        return struct.pack("<%de" % len(values), *values)
    out = b""
    for i in range(0, len(values), 32):
        block = values[i:i + 32]
        amax = max(abs(x) for x in block) or 1.0
        if kind == T_Q8_0:
            d = amax / 127
            out += struct.pack("<e", d) + bytes((round(x / d) & 0xFF) for x in block)
        else:  # Q4_0: nibbles of the first and second half
            d = amax / 8
            q = [min(15, max(0, round(x / d) + 8)) for x in block]
            out += struct.pack("<e", d) + bytes(q[j] | q[j + 16] << 4 for j in range(16))
    return out


def model(arch, tokenizer, wtype, seed):
    rng = random.Random(seed)
    e, ff, heads, kv = 32, 32, 2, 1
    hd = e // heads
    if tokenizer == "llama":
        tokens = ["<unk>", "<s>", "</s>"] + ["<0x%02X>" % b for b in range(10)] + \
                 ["\u2581", "\u2581a", "a", "b", "c", "\u2581b", "ab", "bc", "\u2581ab"]
        types = [2, 3, 3] + [6] * 10 + [1] * 9
        scores = [0.0] * 13 + [-float(i) for i in range(9)]
        tok_meta = [("tokenizer.ggml.scores", ARRAY, (F32, scores))]
    else:
        letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["\u0120", "!", ","]
        tokens = letters + ["\u0120a", "ab", "<|im_start|>", "<|im_end|>", "<|endoftext|>"]
        types = [1] * (len(tokens) - 3) + [3, 3, 3]
        tok_meta = [("tokenizer.ggml.merges", ARRAY, (STRING, ["\u0120 a", "a b"])),
                    ("tokenizer.ggml.pre", STRING, "qwen2" if arch == "qwen2" else "smollm")]
    vocab = len(tokens)
    meta = [
        ("general.architecture", STRING, arch),
        ("general.name", STRING, "seed"),
        (arch + ".block_count", U32, 1),
        (arch + ".context_length", U32, 64),
        (arch + ".embedding_length", U32, e),
        (arch + ".feed_forward_length", U32, ff),
        (arch + ".attention.head_count", U32, heads),
        (arch + ".attention.head_count_kv", U32, kv),
        (arch + ".attention.layer_norm_rms_epsilon", F32, 1e-5),
        (arch + ".rope.freq_base", F32, 10000.0),
        ("tokenizer.ggml.model", STRING, tokenizer),
        ("tokenizer.ggml.tokens", ARRAY, (STRING, tokens)),
        ("tokenizer.ggml.token_type", ARRAY, (I32, types)),
        ("tokenizer.ggml.bos_token_id", U32, 1 if tokenizer == "llama" else vocab - 1),
        ("tokenizer.ggml.eos_token_id", U32, 2 if tokenizer == "llama" else vocab - 2),
    ] + tok_meta
    plan = [("token_embd.weight", [e, vocab], wtype), ("output_norm.weight", [e], T_F32)]
    b = "blk.0."
    plan += [(b + "attn_norm.weight", [e], T_F32), (b + "attn_q.weight", [e, e], wtype),
             (b + "attn_k.weight", [e, kv * hd], wtype), (b + "attn_v.weight", [e, kv * hd], wtype),
             (b + "attn_output.weight", [e, e], wtype), (b + "ffn_norm.weight", [e], T_F32),
             (b + "ffn_gate.weight", [e, ff], wtype), (b + "ffn_up.weight", [e, ff], wtype),
             (b + "ffn_down.weight", [ff, e], wtype)]
    if arch == "qwen2":
        plan += [(b + "attn_q.bias", [e], T_F32), (b + "attn_k.bias", [kv * hd], T_F32),
                 (b + "attn_v.bias", [kv * hd], T_F32)]
    datas = []
    for name, dims, kind in plan:
        n = 1
        for d in dims:
            n *= d
        vals = [rng.uniform(-0.5, 0.5) for _ in range(n)]
        if name.endswith("norm.weight"):
            vals = [1.0 + v / 4 for v in vals]
        datas.append(encode(kind, vals, rng))
    out = b"GGUF" + struct.pack("<IQQ", 3, len(plan), len(meta))
    for key, kind, v in meta:
        out += gstr(key) + struct.pack("<I", kind) + value(kind, v)
    offset = 0
    for (name, dims, kind), data in zip(plan, datas):
        out += gstr(name) + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims)
        out += struct.pack("<IQ", kind, offset)
        offset += (len(data) + ALIGN - 1) // ALIGN * ALIGN
    out += b"\0" * (-len(out) % ALIGN)
    for data in datas:
        out += data + b"\0" * (-len(data) % ALIGN)
    return out


def main():
    folder = sys.argv[1]
    seeds = {
        "llama_spm_q8_0.gguf": ("llama", "llama", T_Q8_0, 1),
        "llama_bpe_q4_0.gguf": ("llama", "gpt2", T_Q4_0, 2),
        "qwen2_bpe_f16.gguf": ("qwen2", "gpt2", T_F16, 3),
        "llama_spm_f32.gguf": ("llama", "llama", T_F32, 4),
    }
    for name, args in seeds.items():
        with open(f"{folder}/{name}", "wb") as f:
            f.write(model(*args))


if __name__ == "__main__":
    main()
