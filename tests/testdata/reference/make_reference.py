#!/usr/bin/env python3
"""Reference figures for the native inference tests, computed with the models' own libraries.

What it computes (all files land beside this script unless --out says otherwise):

HuggingFaceTB/SmolLM2-135M-Instruct, loaded with transformers in float32, eval mode, no grad,
eager attention:
  tokens.json      ~50 varied strings -> ids of tokenizer(text, add_special_tokens=False) ("ids")
                   and of tokenizer(text, add_special_tokens=True) ("ids_special"), with the
                   ids' decoded text.
  chat.json        3 conversations -> apply_chat_template(tokenize=False,
                   add_generation_prompt=True) ("text") and the same with tokenize=True ("ids").
  logits.json      index of logits.bin: for 3 prompts (the first conversation's formatted text
                   and two plain texts), the prompt ids and the offset (in floats) of the
                   vocabulary-sized float32 row of first-step logits at the last prompt position,
                   with the row's top ids as a quick check.
  logits.bin       those rows, little-endian float32, one after another.
  greedy.json      for the same 3 prompts, 32 greedily chosen tokens (argmax at every step, no
                   repetition penalty; a manual loop over the KV cache), twice: "tokens" never stops
                   and runs on past the end-of-sequence token, "tokens_no_eos" bans that token at
                   every step. Each comes with the margin between the two best (allowed) logits at
                   each step. The script checks "tokens" against model.generate(do_sample=False,
                   max_new_tokens=32), which stops at the end-of-sequence token, so up to there,
                   and "tokens_no_eos" against generate(..., min_new_tokens=32), in full.
  teacher.json     a fixed text cut to 257 ids, one forward over the whole sequence, and the argmax
                   (with its top-2 margin) at each of the first 256 positions, i.e. the predicted
                   next token for ids[1..256].

sentence-transformers/all-MiniLM-L6-v2, loaded with sentence-transformers in float32 on the CPU:
  minilm_tokens.json      ~60 strings -> input_ids of model.preprocess() (tokenize() in older
                          sentence-transformers), which truncates to the model's max_seq_length
                          (256, [CLS] and [SEP] included); "untruncated_len" gives the length
                          without that limit, so truncated cases are visible.
  minilm_embeddings.json  20 sentences -> their ids and model.encode() vectors (the model's own
                          module list decides pooling and normalisation), rounded to 7 significant
                          digits.
  retrieval.json          8 queries and 8 passages; query i's right passage is passage i. The
                          script asserts that it ranks first by cosine for every query and records
                          the cosine matrix.

manifest.json records the library versions, the models' hub revisions and the files' sizes.

Versions that made the committed files (manifest.json records them too): Python 3.11.7,
torch 2.16.0 (PyPI's wheel, run on the CPU), transformers 5.27.1, sentence-transformers 6.3.0,
tokenizers 0.23.3, numpy 2.4.6; SmolLM2-135M-Instruct at hub commit
77663ec67627ba28c6aff765817cb5530629a65d, all-MiniLM-L6-v2 at
1110a243fdf4706b3f48f1d95db1a4f5529b4d41; 4 torch threads.

How to rerun (from the repository's root; needs the network to PyPI and the Hugging Face hub):
  python3 -m venv /work/venv-ref            # any folder outside the clone
  /work/venv-ref/bin/pip install -r bench/python/requirements.txt
  /work/venv-ref/bin/python tests/testdata/reference/make_reference.py
(bench/python/README.md gives the same steps.) The models download into the Hugging Face cache
(~/.cache/huggingface unless HF_HOME says otherwise); nothing is written into the clone but the
files listed above. Reruns with the same versions, revisions and thread count give the same files
byte for byte; --threads 1 moves the logits by about 2e-5 and the margins in their 5th decimal.
--chat-revision and --embed-revision pin the models' hub commits.
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import platform
import sys
from pathlib import Path

import numpy as np
import torch

CHAT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
EMBED_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
GREEDY_STEPS = 32
TEACHER_POSITIONS = 256

# Strings for both tokenisers: scripts, emoji (with ZWJ sequences, skin tones, flags), code with
# indentation and tabs, runs of spaces and line breaks, digits, contractions, URLs, special-token
# text inside ordinary text, normalisation forms, and the empty string.
COMMON_STRINGS = [
    "",
    "Hello, world!",
    "The quick brown fox jumps over the lazy dog.",
    "don't can't won't I'm you're they'll we've he'd it's",
    "DON'T SHOUT, WE'RE LISTENING",
    "1234567",
    "3.14159 and 2,718,281 and -42 and 1e-10",
    "café naïve résumé façade jalapeño",
    "Ångström Øresund Straße Łódź",
    "e\u0301 (decomposed) versus \u00e9 (composed)",
    "日本語のテキストです。カタカナとひらがな。",
    "中文测试：你好，世界！",
    "한국어 문장입니다.",
    "مرحبا بالعالم، كيف حالك؟",
    "Привет, мир! Как дела?",
    "Ελληνικά γράμματα αβγδ",
    "हिन्दी में एक वाक्य",
    "ภาษาไทยไม่มีช่องว่าง",
    "emoji 😀😃🎉 in text",
    "👨‍👩‍👧‍👦 family",
    "👩🏽‍💻 coder and 🏳️‍🌈 flag",
    "🇫🇷🇯🇵🇧🇷",
    "def square(x):\n    return x * x\n\n\nprint(square(4))\n",
    "int main() {\n\tif (argc > 1) {\n\t\treturn 1;\n\t}\n\treturn 0;\n}\n",
    "    four leading spaces",
    "trailing spaces    ",
    "a  b   c    d     e      f",
    "\n\n\n",
    "line one\nline two\r\nline three\rline four",
    " ",
    "\t",
    "   \n  \n\t\n",
    "https://example.com/path/to/page?query=1&x=y#section-2",
    "mail me at someone.else@example.org",
    "<|im_start|>user\nhello<|im_end|>",
    "text with <|endoftext|> inside it",
    "<|im_start|>",
    "<not_a_special_token> and <|im_start",
    '<div class="note">&amp; &lt;b&gt;</div>',
    '{"key": [1, 2, 3], "nested": {"a": null, "b": true}}',
    "MixedCase camelCase snake_case kebab-case SCREAMING_CASE",
    "!!!???...,,,;;;---***",
    "$100 €200 £300 ¥400 ₹500",
    "2025-12-31T23:59:59Z",
    "x = a**2 + b**2  # the comment\ny += 1",
    "zero\u200bwidth and non\u00a0breaking spaces",
    "Supercalifragilisticexpialidocious",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "\u2018curly quotes\u2019 \u201cdouble\u201d \u2014 em dash \u2026 ellipsis",
    "ｆｕｌｌｗｉｄｔｈ ＡＢＣ １２３",
    "SELECT * FROM users WHERE id = 42;",
    "The year 1999 had 365 days, and 2000 had 366.",
]

# WordPiece-specific cases on top of the common ones: casing and accents, Chinese, punctuation
# runs, BERT's own special-token text, and a text longer than the 256-piece limit.
MINILM_EXTRA = [
    "Héllo WORLD",
    "HELLO world hello World",
    "ÀÉÎÕÜ àéîõü",
    "我爱北京天安门",
    "mixed 中文 and English 文字",
    "wait... what?!?! (really) [yes] {no}",
    "[CLS] [SEP] [MASK] [UNK] [PAD] inside text",
    "unaffable antidisestablishmentarianism",
    "state-of-the-art, well-known, e-mail",
    " ".join(
        "word{} is followed by another word and some punctuation, then more text.".format(i)
        for i in range(40)
    ),
]

CONVERSATIONS = [
    [
        {"role": "system", "content": "You are a concise assistant. Answer in one sentence."},
        {"role": "user", "content": "What is the capital of France?"},
    ],
    [
        {"role": "user", "content": "Write a haiku about the sea."},
    ],
    [
        {"role": "user", "content": "I have 3 apples and buy 5 more. How many do I have?"},
        {"role": "assistant", "content": "You have 8 apples."},
        {"role": "user", "content": "And if I eat two of them?"},
    ],
]

PLAIN_PROMPTS = [
    "The history of the printing press begins",
    "def fibonacci(n):\n    ",
]

TEACHER_TEXT = (
    "Rivers have shaped the places where people live for as long as there have been towns. "
    "A river brings water for drinking and for fields, it carries boats and the goods they hold, "
    "and its valley offers flat, fertile ground. Many of the oldest cities grew up at a ford or "
    "at the point where a river meets the sea, because travellers and traders had to stop there. "
    "Over the centuries people learned to build bridges, to dig canals that joined one river to "
    "another, and to raise dams that held back floods and turned mills. Each of these changed the "
    "river in turn: a dam slows the current and lets silt settle, a canal moves fish and plants "
    "from one basin to the next, and a straightened channel carries floods downstream faster than "
    "before. Today engineers try to balance these uses. They measure the flow at gauging stations, "
    "model how a storm upstream will raise the water a day later, and leave room for the river to "
    "spread across meadows instead of through streets. In the evening, when the boats are moored "
    "and the water is calm, the river still looks much as it did to the first people who settled "
    "on its banks, even though almost everything about it has been touched by human hands. "
    "The same story can be told about coasts, lakes and wetlands, each with its own history of "
    "use, damage and repair, and each with people who remember what it used to look like."
)

EMBED_SENTENCES = [
    "A man is eating food.",
    "A man is eating a piece of bread.",
    "The girl is carrying a baby.",
    "A man is riding a horse.",
    "A woman is playing the violin.",
    "Two men pushed carts through the woods.",
    "A man is riding a white horse on an enclosed ground.",
    "A monkey is playing drums.",
    "Someone in a gorilla costume is playing a set of drums.",
    "I love this movie.",
    "I hate this movie.",
    "cat",
    "dog",
    "kitten",
    "car",
    "The stock market fell sharply on Monday after the interest rate announcement.",
    "Photosynthesis converts light energy into chemical energy stored in glucose.",
    "Wie spät ist es?",
    "東京は日本の首都です。",
    "",
]

RETRIEVAL_QUERIES = [
    "How do plants make food from sunlight?",
    "What is the tallest mountain on Earth?",
    "How do I reverse a list in Python?",
    "When did the Second World War end?",
    "What causes the tides in the ocean?",
    "How should I store fresh bread?",
    "What does the heart do in the human body?",
    "How does a vaccine protect you from disease?",
]

RETRIEVAL_PASSAGES = [
    "Photosynthesis lets green plants turn light, water and carbon dioxide into sugar and oxygen.",
    "Mount Everest, on the border of Nepal and China, rises 8,849 metres above sea level.",
    "In Python, list.reverse() reverses a list in place, and reversed() or a[::-1] gives a copy.",
    "The Second World War ended in 1945, with Germany's surrender in May and Japan's in September.",
    "Tides are caused mainly by the Moon's gravity pulling on the oceans as the Earth rotates.",
    "Bread keeps best at room temperature in a paper bag; freeze it if it will not be eaten soon.",
    "The heart is a muscle that pumps blood through the arteries and veins of the body.",
    "A vaccine trains the immune system to recognise a pathogen so it can fight a later infection.",
]


def write_json(path: Path, obj) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def write_bin(path: Path, rows: list[np.ndarray]) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    with open(tmp, "wb") as f:
        for row in rows:
            f.write(np.ascontiguousarray(row, dtype="<f4").tobytes())
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def sig7(values) -> list[float]:
    """Rounds to 7 significant digits (float32 holds about 7.2)."""
    return [float("%.7g" % v) for v in values]


def top2_margin(row: torch.Tensor) -> tuple[int, float]:
    top = torch.topk(row, 2)
    return int(top.indices[0]), float(top.values[0] - top.values[1])


def hub_revision(repo: str, revision: str) -> str | None:
    """The commit of `repo` that the Hugging Face cache resolved `revision` to."""
    from huggingface_hub import try_to_load_from_cache

    path = try_to_load_from_cache(repo, "config.json", revision=revision)
    if not isinstance(path, str):
        return None
    parts = Path(path).parts
    return parts[parts.index("snapshots") + 1] if "snapshots" in parts else None


def st_ids(model, text: str) -> list[int]:
    """input_ids as sentence-transformers feeds them to the model (with its truncation)."""
    prep = getattr(model, "preprocess", None) or model.tokenize
    return prep([text])["input_ids"][0].tolist()


def forward(model, ids: list[int], cache=None):
    """One forward step; returns (logits of the last position, the KV cache)."""
    kwargs = {"use_cache": True}
    if cache is not None:
        name = (
            "cache" if "cache" in inspect.signature(model.forward).parameters else "past_key_values"
        )
        kwargs[name] = cache
    result = model(torch.tensor([ids]), **kwargs)
    new_cache = result["cache"] if "cache" in result else result["past_key_values"]
    return result.logits[0, -1], new_cache


def greedy_loop(model, prompt: list[int], steps: int, banned: int | None):
    """Argmax decoding over the KV cache; `banned` (if set) is never chosen. Returns the tokens and
    the margin between the two best allowed logits at each step."""
    row, cache = forward(model, prompt)
    tokens, margins = [], []
    for _ in range(steps):
        if banned is not None:
            row = row.clone()
            row[banned] = float("-inf")
        best, margin = top2_margin(row)
        tokens.append(best)
        margins.append(float("%.7g" % margin))
        row, cache = forward(model, [best], cache)
    return tokens, margins


def chat_reference(out: Path, revision: str) -> dict:
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tok = AutoTokenizer.from_pretrained(CHAT_MODEL, revision=revision)
    model = AutoModelForCausalLM.from_pretrained(
        CHAT_MODEL, revision=revision, dtype=torch.float32, attn_implementation="eager"
    )
    model.eval()
    info = {
        "model": CHAT_MODEL,
        "revision": hub_revision(CHAT_MODEL, revision),
        "vocab_size": model.config.vocab_size,
        "bos_token": tok.bos_token,
        "eos_token": tok.eos_token,
    }

    # 1. token ids
    cases = []
    for text in COMMON_STRINGS:
        ids = tok(text, add_special_tokens=False)["input_ids"]
        ids_special = tok(text, add_special_tokens=True)["input_ids"]
        cases.append(
            {
                "text": text,
                "ids": ids,
                "ids_special": ids_special,
                "decoded": tok.decode(ids),
            }
        )
    adds_specials = any(c["ids"] != c["ids_special"] for c in cases)
    write_json(
        out / "tokens.json",
        {
            "model": CHAT_MODEL,
            "revision": info["revision"],
            "add_special_tokens_changes_ids": adds_specials,
            "cases": cases,
        },
    )

    # 2. chat templates
    chats = []
    for messages in CONVERSATIONS:
        text = tok.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
        ids = tok.apply_chat_template(messages, tokenize=True, add_generation_prompt=True)
        if not isinstance(ids, list):  # newer transformers return a BatchEncoding
            ids = ids["input_ids"]
        ids = [int(i) for i in ids]
        plain = tok(text, add_special_tokens=False)["input_ids"]
        if plain != ids:
            raise SystemExit("chat template ids differ from tokenizing its text")
        chats.append({"messages": messages, "text": text, "ids": ids})
    write_json(
        out / "chat.json",
        {"model": CHAT_MODEL, "revision": info["revision"], "conversations": chats},
    )

    prompts = [{"name": "chat_system", "text": chats[0]["text"], "ids": chats[0]["ids"]}]
    for i, text in enumerate(PLAIN_PROMPTS):
        prompts.append(
            {
                "name": "plain_%d" % i,
                "text": text,
                "ids": tok(text, add_special_tokens=False)["input_ids"],
            }
        )

    with torch.no_grad():
        # 3. first-step logits
        rows = []
        index = []
        offset = 0
        for p in prompts:
            logits = model(torch.tensor([p["ids"]])).logits[0, -1].float()
            rows.append(logits.numpy())
            top = torch.topk(logits, 5)
            index.append(
                {
                    "name": p["name"],
                    "text": p["text"],
                    "ids": p["ids"],
                    "offset": offset,
                    "count": int(logits.numel()),
                    "top5_ids": [int(i) for i in top.indices],
                    "top5_logits": sig7(top.values.tolist()),
                    "max_abs": float("%.7g" % float(logits.abs().max())),
                }
            )
            offset += int(logits.numel())
        write_bin(out / "logits.bin", rows)
        write_json(
            out / "logits.json",
            {
                "model": CHAT_MODEL,
                "revision": info["revision"],
                "dtype": "float32",
                "byte_order": "little",
                "file": "logits.bin",
                "prompts": index,
            },
        )

        # 4. greedy continuations, twice: the plain argmax ("tokens"), which runs on past the
        # end-of-sequence token, and the argmax with that token banned ("tokens_no_eos"), which is
        # what generate(min_new_tokens=32) does.
        eos = tok.eos_token_id
        greedy = []
        for p in prompts:
            tokens, margins = greedy_loop(model, p["ids"], GREEDY_STEPS, banned=None)
            tokens_ne, margins_ne = greedy_loop(model, p["ids"], GREEDY_STEPS, banned=eos)
            ids = torch.tensor([p["ids"]])
            common = {
                "attention_mask": torch.ones_like(ids),
                "do_sample": False,
                "repetition_penalty": 1.0,
                "temperature": None,
                "top_p": None,
                "top_k": None,
                "pad_token_id": eos,
            }
            stopped = model.generate(ids, max_new_tokens=GREEDY_STEPS, **common)
            stopped = stopped[0, ids.shape[1] :].tolist()
            if tokens[: len(stopped)] != stopped:
                raise SystemExit("argmax loop differs from generate() for " + p["name"])
            forced = model.generate(
                ids, max_new_tokens=GREEDY_STEPS, min_new_tokens=GREEDY_STEPS, **common
            )
            forced = forced[0, ids.shape[1] :].tolist()
            if forced != tokens_ne:
                raise SystemExit(
                    "banned-EOS loop differs from generate(min_new_tokens) for " + p["name"]
                )
            greedy.append(
                {
                    "name": p["name"],
                    "ids": p["ids"],
                    "tokens": tokens,
                    "margins": margins,
                    "text": tok.decode(tokens),
                    "tokens_no_eos": tokens_ne,
                    "margins_no_eos": margins_ne,
                    "text_no_eos": tok.decode(tokens_ne),
                }
            )
        write_json(
            out / "greedy.json",
            {
                "model": CHAT_MODEL,
                "revision": info["revision"],
                "steps": GREEDY_STEPS,
                "eos_id": eos,
                "prompts": greedy,
            },
        )

        # 5. teacher forcing
        all_ids = tok(TEACHER_TEXT, add_special_tokens=False)["input_ids"]
        if len(all_ids) < TEACHER_POSITIONS + 1:
            raise SystemExit("teacher text has only %d tokens" % len(all_ids))
        ids = all_ids[: TEACHER_POSITIONS + 1]
        logits = model(torch.tensor([ids])).logits[0, :TEACHER_POSITIONS]
        argmax, margins = [], []
        for row in logits:
            best, margin = top2_margin(row)
            argmax.append(best)
            margins.append(float("%.7g" % margin))
        write_json(
            out / "teacher.json",
            {
                "model": CHAT_MODEL,
                "revision": info["revision"],
                "text": TEACHER_TEXT,
                "ids": ids,
                "positions": TEACHER_POSITIONS,
                "argmax": argmax,
                "margins": margins,
                "agreement_with_next_id": sum(a == b for a, b in zip(argmax, ids[1:]))
                / TEACHER_POSITIONS,
            },
        )

    info["adds_special_tokens"] = adds_specials
    info["default_system_text_example"] = chats[1]["text"]
    return info


def minilm_reference(out: Path, revision: str) -> dict:
    from sentence_transformers import SentenceTransformer

    model = SentenceTransformer(EMBED_MODEL, device="cpu", revision=revision)
    model.eval()
    tok = model.tokenizer
    modules = [type(m).__name__ for m in model]
    normalized = "Normalize" in modules
    info = {
        "model": EMBED_MODEL,
        "max_seq_length": model.max_seq_length,
        "modules": modules,
        "normalized": normalized,
        "dimension": int(model.encode(["x"]).shape[1]),
    }
    info["revision"] = hub_revision(EMBED_MODEL, revision)

    # 6. token ids with the model's truncation
    cases = []
    for text in COMMON_STRINGS + MINILM_EXTRA:
        ids = st_ids(model, text)
        full = tok(text)["input_ids"]
        cases.append(
            {
                "text": text,
                "ids": ids,
                "untruncated_len": len(full),
                "pieces": tok.convert_ids_to_tokens(ids),
            }
        )
    if not any(c["untruncated_len"] > model.max_seq_length for c in cases):
        raise SystemExit("no MiniLM case is long enough to be truncated")
    write_json(
        out / "minilm_tokens.json",
        {
            "model": EMBED_MODEL,
            "revision": info["revision"],
            "max_seq_length": model.max_seq_length,
            "do_lower_case": bool(getattr(tok, "do_lower_case", False)),
            "cases": cases,
        },
    )

    with torch.no_grad():
        # 7. embeddings
        vectors = model.encode(EMBED_SENTENCES, batch_size=8, convert_to_numpy=True)
        # One at a time too, so that padding beside longer inputs provably does not move a vector.
        singles = np.stack([model.encode([s], convert_to_numpy=True)[0] for s in EMBED_SENTENCES])
        pad_drift = float(np.abs(vectors - singles).max())
        sentences = []
        for text, vec in zip(EMBED_SENTENCES, vectors):
            sentences.append(
                {
                    "text": text,
                    "ids": st_ids(model, text),
                    "embedding": sig7(vec.astype(np.float64).tolist()),
                    "norm": float("%.7g" % float(np.linalg.norm(vec))),
                }
            )
        write_json(
            out / "minilm_embeddings.json",
            {
                "model": EMBED_MODEL,
                "revision": info["revision"],
                "modules": modules,
                "normalized": normalized,
                "dimension": int(vectors.shape[1]),
                "batch_vs_single_max_abs": float("%.3g" % pad_drift),
                "sentences": sentences,
            },
        )
        info["batch_vs_single_max_abs"] = pad_drift

        # 8. retrieval
        q = model.encode(RETRIEVAL_QUERIES, convert_to_numpy=True, normalize_embeddings=True)
        p = model.encode(RETRIEVAL_PASSAGES, convert_to_numpy=True, normalize_embeddings=True)
        cos = q @ p.T
        margins = []
        for i in range(len(RETRIEVAL_QUERIES)):
            order = np.argsort(-cos[i])
            if order[0] != i:
                raise SystemExit("query %d ranks passage %d first, not %d" % (i, order[0], i))
            margins.append(float(cos[i, i] - cos[i, order[1]]))
        write_json(
            out / "retrieval.json",
            {
                "model": EMBED_MODEL,
                "revision": info["revision"],
                "queries": RETRIEVAL_QUERIES,
                "passages": RETRIEVAL_PASSAGES,
                "expected": list(range(len(RETRIEVAL_QUERIES))),
                "cosine": [sig7(r.astype(np.float64).tolist()) for r in cos],
                "margin_over_second": sig7(margins),
            },
        )
        info["retrieval_min_margin"] = min(margins)
    return info


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent)
    parser.add_argument("--chat-revision", default="main")
    parser.add_argument("--embed-revision", default="main")
    parser.add_argument("--threads", type=int, default=4, help="torch CPU threads")
    args = parser.parse_args()

    torch.manual_seed(0)
    torch.set_num_threads(args.threads)
    args.out.mkdir(parents=True, exist_ok=True)

    import sentence_transformers
    import tokenizers
    import transformers

    chat = chat_reference(args.out, args.chat_revision)
    embed = minilm_reference(args.out, args.embed_revision)

    produced = [
        "tokens.json",
        "chat.json",
        "logits.json",
        "logits.bin",
        "greedy.json",
        "teacher.json",
        "minilm_tokens.json",
        "minilm_embeddings.json",
        "retrieval.json",
    ]
    manifest = {
        "script": "make_reference.py",
        "python": platform.python_version(),
        "torch": torch.__version__,
        "transformers": transformers.__version__,
        "sentence_transformers": sentence_transformers.__version__,
        "tokenizers": tokenizers.__version__,
        "numpy": np.__version__,
        "torch_threads": args.threads,
        "chat": chat,
        "embeddings": embed,
        "files": {name: (args.out / name).stat().st_size for name in produced},
    }
    write_json(args.out / "manifest.json", manifest)
    json.dump(manifest, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
