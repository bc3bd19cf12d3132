// The web console with a real model: SmolLM2-135M-Instruct pulled from the Hugging Face hub
// through the console's own pull form (converted to Q8_0 by the server; the download cache under
// $XDG_CACHE_HOME/tarnwick, else ~/.cache/tarnwick, keeps the files between runs), then a
// conversation of two turns in the playground.
'use strict';

const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launchBrowser, openPage, screenshot } = require('./harness');

const REPO = 'hf.co/HuggingFaceTB/SmolLM2-135M-Instruct:q8_0';

describe('web console with a real model', () => {
  let chromium;
  let server;
  let page;
  before(async () => {
    // The server runs with a fresh HOME; the download cache stays the user's.
    const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
    server = await startServer({ env: { XDG_CACHE_HOME: cache } });
    chromium = await launchBrowser();
    page = await openPage(chromium.browser);
  });
  after(async () => {
    if (page) await page.close();
    if (chromium) await chromium.close();
    if (server) await server.stop();
  });

  it('pulls the model from the hub and holds a conversation with it', async () => {
    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForSelector('#models tr[data-model="tarnwick-llama3"]', { timeout: 10000 });
    await page.type('#pull-name', 'smollm2');
    await page.type('#pull-url', REPO);
    await page.click('#pull-submit');
    await page.waitForFunction(() => !document.getElementById('pull-submit').disabled, { timeout: 900000 });
    assert.equal(await page.$eval('#pull-message', (p) => p.textContent), 'Pulled smollm2: model pull complete.');
    await page.waitForSelector('#models tr[data-model="smollm2"]', { timeout: 10000 });
    assert.match(await page.$eval('#models tr[data-model="smollm2"] td.weights', (td) => td.textContent),
      /^On disk · Q8_0 · 1\d\d MB$/);

    const sent = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/v1/chat/completions')) sent.push(JSON.parse(req.postData()));
    });
    await page.click('#tab-playground');
    await page.select('#chat-model', 'smollm2');
    await page.click('#chat-settings summary');
    await page.type('#chat-max-tokens', '24');
    const turns = [];
    for (const text of ['What is the capital of France?', 'And what is the capital of Germany?']) {
      await page.focus('#chat-prompt');
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
      await page.waitForFunction((n) => {
        const all = document.querySelectorAll('#transcript .turn');
        return all.length === n && ['done', 'error'].includes(all[n - 1].dataset.state);
      }, { timeout: 120000 }, turns.length + 1);
      turns.push(await page.$eval('#transcript .turn:last-child', (t) => {
        const stats = {};
        for (const dt of t.querySelectorAll('.stats dt')) stats[dt.textContent] = dt.nextElementSibling.textContent;
        return { state: t.dataset.state, reply: t.querySelector('.reply').textContent, stats };
      }));
    }
    await screenshot(page, 'real-model-conversation');
    for (const t of turns) {
      assert.equal(t.state, 'done', JSON.stringify(t));
      assert.ok(t.reply.trim().length > 0, JSON.stringify(t));
      assert.equal(t.stats.Model, 'smollm2');
      assert.match(t.stats.Tokens, /^\d+ prompt · [1-9]\d* reply · \d+ total$/);
      assert.match(t.stats.Speed, /^[\d.]+ tok\/s$/);
    }
    assert.match(turns[0].reply, /paris/i);
    assert.match(turns[1].reply, /berlin/i);
    // The second request carried the first exchange.
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1].messages.map((m) => m.role), ['user', 'assistant', 'user']);
    assert.equal(sent[1].messages[0].content, 'What is the capital of France?');
    assert.match(sent[1].messages[1].content, /paris/i);
    assert.equal(sent[1].max_tokens, 24);
  });
});
