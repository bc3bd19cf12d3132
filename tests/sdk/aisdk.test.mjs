// The AI SDK (ai) with @ai-sdk/openai (its default provider, which calls the responses API, and
// its chat provider) and @ai-sdk/openai-compatible, unchanged, against the /openai/v1 surface.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { createOpenAI } from "@ai-sdk/openai";
import { createOpenAICompatible } from "@ai-sdk/openai-compatible";
import { embed, embedMany, generateText, streamText } from "ai";

import { API_KEY, engineAnswer, floatEmbedding, startServer } from "./harness.mjs";

const MODEL = "tarnwick-llama3";
const PROMPT = "Say hello";

let server;
let want;
before(async () => {
  server = await startServer();
  want = await engineAnswer(server, { model: MODEL, messages: [{ role: "user", content: PROMPT }] });
});
after(async () => {
  await server?.close();
});

async function checkGenerateAndStream(model) {
  const single = await generateText({ model, prompt: PROMPT, maxRetries: 0 });
  assert.equal(single.text, want);
  assert.equal(single.finishReason, "stop");
  assert.ok(single.usage.outputTokens > 0, JSON.stringify(single.usage));

  const errors = [];
  const streamed = streamText({ model, prompt: PROMPT, maxRetries: 0, onError: (e) => errors.push(e) });
  let text = "";
  for await (const piece of streamed.textStream) text += piece;
  assert.deepEqual(errors, []);
  assert.equal(text, want);
  assert.equal(await streamed.finishReason, "stop");
}

describe("@ai-sdk/openai", () => {
  const provider = () => createOpenAI({ baseURL: server.baseURL, apiKey: API_KEY });

  test("default provider (responses API): generate and stream", async () => {
    await checkGenerateAndStream(provider()(MODEL));
  });

  test("chat provider: generate and stream", async () => {
    await checkGenerateAndStream(provider().chat(MODEL));
  });

  test("embed and embedMany", async () => {
    const model = provider().textEmbeddingModel("text-embedding-3-small");
    // This provider asks for "encoding_format": "float", so the numbers arrive as written.
    const one = await embed({ model, value: "hello", maxRetries: 0 });
    assert.deepEqual(one.embedding, await floatEmbedding(server, "hello"));
    const many = await embedMany({ model, values: ["a", "bb"], maxRetries: 0 });
    assert.equal(many.embeddings.length, 2);
    for (const v of many.embeddings) assert.equal(v.length, 384);
  });

  test("an unknown model reads as the server's error", async () => {
    await assert.rejects(
      generateText({ model: provider()("gpt-9"), prompt: PROMPT, maxRetries: 0 }),
      /gpt-9/,
    );
  });
});

describe("@ai-sdk/openai-compatible", () => {
  const provider = () =>
    createOpenAICompatible({ name: "tarnwick", baseURL: server.baseURL, apiKey: API_KEY });

  test("chat: generate and stream", async () => {
    await checkGenerateAndStream(provider().chatModel(MODEL));
  });

  test("embedMany", async () => {
    const many = await embedMany({
      model: provider().textEmbeddingModel("any"),
      values: ["a", "bb", "ccc"],
      maxRetries: 0,
    });
    assert.equal(many.embeddings.length, 3);
    for (const v of many.embeddings) assert.equal(v.length, 384);
  });
});
