// The official openai package, 6.x and 4.x, unchanged, against the /openai/v1 surface.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import OpenAI6 from "openai";
import OpenAI4 from "openai-v4";

import { API_KEY, engineAnswer, floatEmbedding, startServer } from "./harness.mjs";

const MODEL = "tarnwick-llama3";
const MESSAGES = [
  { role: "system", content: "Answer briefly." },
  { role: "user", content: [{ type: "text", text: "Say hello" }] },
];

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

function assertUnitVector(v) {
  assert.equal(v.length, 384);
  const norm = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
  assert.ok(Math.abs(norm - 1) < 1e-5, `length ${norm}`);
}

for (const [label, OpenAI] of [
  ["openai 6", OpenAI6],
  ["openai 4", OpenAI4],
]) {
  describe(label, () => {
    const client = () => new OpenAI({ baseURL: server.baseURL, apiKey: API_KEY, maxRetries: 0 });

    test("models list and retrieve", async () => {
      const ids = [];
      for await (const m of client().models.list()) ids.push(m.id);
      assert.ok(ids.includes(MODEL), ids.join(","));
      const one = await client().models.retrieve(MODEL);
      assert.equal(one.id, MODEL);
      assert.equal(one.object, "model");
      assert.equal(one.owned_by, "tarnwick");
    });

    test("chat completion, single", async () => {
      const want = await engineAnswer(server, { model: MODEL, messages: MESSAGES.map(plain) });
      const r = await client().chat.completions.create({ model: MODEL, messages: MESSAGES });
      assert.equal(r.object, "chat.completion");
      assert.equal(r.model, MODEL);
      assert.equal(r.choices[0].message.role, "assistant");
      assert.equal(r.choices[0].message.content, want);
      assert.equal(r.choices[0].finish_reason, "stop");
      assert.ok(r.usage.total_tokens >= r.usage.prompt_tokens);
    });

    test("chat completion, stream with usage", async () => {
      const want = await engineAnswer(server, { model: MODEL, messages: MESSAGES.map(plain) });
      const stream = await client().chat.completions.create({
        model: MODEL,
        messages: MESSAGES,
        stream: true,
        stream_options: { include_usage: true },
      });
      let text = "";
      let finish = null;
      let usage = null;
      let first = true;
      for await (const chunk of stream) {
        assert.equal(chunk.object, "chat.completion.chunk");
        assert.equal(chunk.model, MODEL);
        if (first) assert.equal(chunk.choices[0].delta.role, "assistant");
        first = false;
        if (chunk.usage) usage = chunk.usage;
        const choice = chunk.choices[0];
        if (!choice) continue;
        text += choice.delta.content ?? "";
        if (choice.finish_reason) finish = choice.finish_reason;
      }
      assert.equal(text, want);
      assert.equal(finish, "stop");
      assert.ok(usage && usage.completion_tokens > 0, JSON.stringify(usage));
      assert.equal(usage.total_tokens, usage.prompt_tokens + usage.completion_tokens);
    });

    test("chat completion with the router's choice names the model that answered", async () => {
      const r = await client().chat.completions.create({
        model: "auto",
        messages: [{ role: "user", content: "Say hello" }],
      });
      assert.ok(r.model && r.model !== "auto", r.model);
    });

    test("legacy completions, single and stream", async () => {
      const r = await client().completions.create({ model: MODEL, prompt: ["Say hello", "Hi"] });
      assert.equal(r.object, "text_completion");
      assert.equal(r.choices.length, 2);
      assert.deepEqual(
        r.choices.map((c) => c.index),
        [0, 1],
      );
      assert.ok(r.choices[0].text.length > 0);
      const stream = await client().completions.create({
        model: MODEL,
        prompt: "Say hello",
        stream: true,
      });
      let text = "";
      let finish = null;
      for await (const chunk of stream) {
        text += chunk.choices[0]?.text ?? "";
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      assert.equal(text, r.choices[0].text);
      assert.equal(finish, "stop");
    });

    test("embeddings with default settings decode to the float form", async () => {
      const r = await client().embeddings.create({ model: "text-embedding-3-small", input: "hello" });
      const decoded = r.data[0].embedding;
      assertUnitVector(decoded);
      const floats = await floatEmbedding(server, "hello");
      assert.deepEqual(
        decoded,
        floats.map((x) => Math.fround(x)),
      );
      assert.equal(r.usage.prompt_tokens, 1);
    });

    test("embeddings with array input", async () => {
      const r = await client().embeddings.create({ model: "m", input: ["a", "bb", "a"] });
      assert.deepEqual(
        r.data.map((d) => d.index),
        [0, 1, 2],
      );
      for (const d of r.data) assertUnitVector(d.embedding);
      assert.deepEqual(r.data[0].embedding, r.data[2].embedding);
      assert.notDeepEqual(r.data[0].embedding, r.data[1].embedding);
    });

    test("a wrong key reads as an authentication error", async () => {
      const bad = new OpenAI({ baseURL: server.baseURL, apiKey: "wrong", maxRetries: 0 });
      await assert.rejects(bad.models.list(), (e) => {
        assert.ok(e instanceof OpenAI.AuthenticationError, e.constructor.name);
        assert.equal(e.status, 401);
        assert.match(e.message, /invalid API key/);
        return true;
      });
    });

    test("an unknown model is a 404 model_not_found", async () => {
      await assert.rejects(
        client().chat.completions.create({ model: "gpt-9", messages: MESSAGES }),
        (e) => {
          assert.ok(e instanceof OpenAI.NotFoundError, e.constructor.name);
          assert.equal(e.code, "model_not_found");
          assert.match(e.message, /gpt-9/);
          return true;
        },
      );
      await assert.rejects(client().models.retrieve("gpt-9"), (e) => {
        assert.equal(e.status, 404);
        assert.equal(e.code, "model_not_found");
        return true;
      });
    });

    test("a stream aborted mid-way, then the next request is served", async () => {
      const stream = await client().chat.completions.create({
        model: MODEL,
        messages: MESSAGES,
        stream: true,
      });
      let seen = 0;
      for await (const chunk of stream) {
        if (chunk.choices[0]?.delta?.content) seen++;
        if (seen === 2) {
          stream.controller.abort();
          break;
        }
      }
      assert.equal(seen, 2);
      const r = await client().chat.completions.create({ model: MODEL, messages: MESSAGES });
      assert.ok(r.choices[0].message.content.length > 0);
    });
  });
}

function plain(m) {
  if (typeof m.content === "string") return m;
  return { role: m.role, content: m.content.map((p) => p.text).join("\n") };
}
