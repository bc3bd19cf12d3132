// @langchain/openai, unchanged, against the /openai/v1 surface.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ChatOpenAI, OpenAI as LangChainOpenAI, OpenAIEmbeddings } from "@langchain/openai";

import { API_KEY, engineAnswer, floatEmbedding, startServer } from "./harness.mjs";

const MODEL = "tarnwick-llama3";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

const configuration = () => ({ baseURL: server.baseURL });

test("ChatOpenAI invoke and stream", async () => {
  const want = await engineAnswer(server, {
    model: MODEL,
    messages: [{ role: "user", content: "Say hello" }],
  });
  const chat = new ChatOpenAI({ model: MODEL, apiKey: API_KEY, configuration: configuration(), maxRetries: 0 });
  const reply = await chat.invoke("Say hello");
  assert.equal(reply.content, want);
  assert.equal(reply.response_metadata.finish_reason, "stop");

  let text = "";
  let finish;
  for await (const chunk of await chat.stream("Say hello")) {
    text += chunk.content;
    finish = chunk.response_metadata?.finish_reason ?? finish;
  }
  assert.equal(text, want);
  assert.equal(finish, "stop");
});

test("OpenAI (legacy completions) invoke", async () => {
  const llm = new LangChainOpenAI({ model: MODEL, apiKey: API_KEY, configuration: configuration(), maxRetries: 0 });
  const text = await llm.invoke("Say hello");
  assert.ok(text.length > 0);
});

test("OpenAIEmbeddings embedQuery and embedDocuments", async () => {
  const embeddings = new OpenAIEmbeddings({
    model: "text-embedding-3-small",
    apiKey: API_KEY,
    configuration: configuration(),
    maxRetries: 0,
  });
  const one = await embeddings.embedQuery("hello");
  assert.equal(one.length, 384);
  assert.deepEqual(
    one,
    (await floatEmbedding(server, "hello")).map((x) => Math.fround(x)),
  );
  const many = await embeddings.embedDocuments(["a", "bb", "ccc"]);
  assert.equal(many.length, 3);
  for (const v of many) assert.equal(v.length, 384);
});

test("a wrong key surfaces the server's message", async () => {
  const chat = new ChatOpenAI({ model: MODEL, apiKey: "wrong", configuration: configuration(), maxRetries: 0 });
  await assert.rejects(chat.invoke("Say hello"), /invalid API key/);
});
