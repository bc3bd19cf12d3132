// Starts the built tw-server on a free port of 127.0.0.1 with a temporary HOME and one API key,
// for the client-library tests. The server is killed and its HOME removed by close().

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const API_KEY = "sdk-test-key";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves once `url` answers, trying at most `attempts` times: the listening line is printed
// before the socket is bound, so the first attempts may be refused.
async function waitReady(url, attempts) {
  for (let i = 0; i < attempts; i++) {
    try {
      const r = await fetch(url, { signal: AbortSignal.timeout(1000) });
      if (r.ok) return;
    } catch {
      // refused while the server binds: try again
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`server at ${url} did not answer`);
}

export async function startServer() {
  const binary = process.env.TW_SERVER_BINARY;
  if (!binary) throw new Error("TW_SERVER_BINARY is not set");
  const home = mkdtempSync(join(tmpdir(), "tw-sdk-"));
  const port = await freePort();
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith("TW_") && k !== "HOME"),
  );
  Object.assign(env, {
    HOME: home,
    TW_HOST: "127.0.0.1",
    TW_PORT: String(port),
    TW_API_KEYS: API_KEY,
  });
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.resume();
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const origin = `http://127.0.0.1:${port}`;
  try {
    await Promise.race([
      waitReady(`${origin}/health`, 100),
      exited.then((code) => {
        throw new Error(`tw-server exited (${code}): ${stderr}`);
      }),
    ]);
  } catch (e) {
    child.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  return {
    origin,
    baseURL: `${origin}/openai/v1`,
    stderr: () => stderr,
    async close() {
      child.kill("SIGKILL");
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The engine's own answer for a chat request, through this server's /v1 route.
export async function engineAnswer(server, body) {
  const r = await fetch(`${server.origin}/v1/chat/completions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${API_KEY}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (r.status !== 200) throw new Error(`/v1/chat/completions: ${r.status} ${await r.text()}`);
  return (await r.json()).choice.content;
}

// The float form of an embedding, through the OpenAI surface without any client library.
export async function floatEmbedding(server, input) {
  const r = await fetch(`${server.baseURL}/embeddings`, {
    method: "POST",
    headers: { Authorization: `Bearer ${API_KEY}`, "Content-Type": "application/json" },
    body: JSON.stringify({ model: "any", input, encoding_format: "float" }),
  });
  if (r.status !== 200) throw new Error(`/openai/v1/embeddings: ${r.status} ${await r.text()}`);
  return (await r.json()).data[0].embedding;
}
