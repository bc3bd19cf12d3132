// The web console in a real browser: Chromium (through puppeteer-core) against the built
// tw-server, with a fake download server on 127.0.0.1. Screenshots of every view go to the build
// tree (TW_SCREENSHOT_DIR).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  waitFor, startServer, startFakeDownloads, launchBrowser, openPage, screenshot, readEvents,
  SCREENSHOT_DIR,
} = require('./harness');

const BUILTINS = ['tarnwick-coder', 'tarnwick-llama3', 'tarnwick-reasoner', 'tarnwick-vision'];
// A tiny llama model with 8-bit weights (9472 bytes), from the model-file fuzzing seeds.
const TINY_MODEL = path.resolve(__dirname, '../../fuzz/corpus/gguf_model/llama_spm_q8_0.gguf');
const HOSTILE = '<img src=x onerror=alert(1)>';
const HOSTILE_REPLY = '<img src=x onerror=window.__pwned=1>';

let chromium;
before(async () => { chromium = await launchBrowser(); });
after(async () => { if (chromium) await chromium.close(); });

// No console error, uncaught exception, dialog or policy violation happened on `page`.
async function assertClean(page, { allowConsole = () => false } = {}) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'Content-Security-Policy violations');
  assert.deepEqual(page.problems.exceptions, [], 'uncaught exceptions');
  assert.deepEqual(page.problems.dialogs, [], 'dialogs');
  assert.deepEqual(page.problems.console.filter((m) => !allowConsole(m)), [], 'console errors');
}

const modelRows = (page) =>
  page.$$eval('#models tbody tr[data-model]', (rows) => rows.map((r) => r.dataset.model));

async function apiModels(server, headers = {}) {
  const res = await fetch(server.url + '/api/models', { headers });
  assert.equal(res.status, 200);
  return ((await res.json()) || []).map((m) => m.name).sort();
}

// The Weights cell of each catalogue row: model name -> text.
const weightsShown = (page) => page.$$eval('#models tbody tr[data-model]', (rows) =>
  Object.fromEntries(rows.map((r) => [r.dataset.model, r.querySelector('td.weights').textContent])));

// Presses a named button inside the catalogue row of `model`.
async function clickInRow(page, model, label) {
  const clicked = await page.evaluate((model, label) => {
    const row = [...document.querySelectorAll('#models tbody tr[data-model]')]
      .find((r) => r.dataset.model === model);
    const button = row && [...row.querySelectorAll('button')].find((b) => b.textContent === label);
    if (button) button.click();
    return Boolean(button);
  }, model, label);
  assert.ok(clicked, `button "${label}" in the row of ${model}`);
}

// The text of each turn's reply and its figures (label -> value).
const turnsShown = (page) => page.$$eval('#transcript .turn', (ts) => ts.map((t) => {
  const stats = {};
  for (const dt of t.querySelectorAll('.stats dt')) stats[dt.textContent] = dt.nextElementSibling.textContent;
  return { reply: t.querySelector('.reply').textContent, stats };
}));

// Sends `text` as the next turn of the playground and waits for its reply; the turn as shown.
async function ask(page, text) {
  const before = await page.$$eval('#transcript .turn', (t) => t.length);
  await page.focus('#chat-prompt');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('#transcript .turn').length === n &&
    document.querySelector('#transcript .turn:last-child').dataset.state === 'done', { timeout: 10000 }, before + 1);
  return (await turnsShown(page)).at(-1);
}

async function askInNewChat(page, text) {
  await page.click('#chat-new');
  assert.equal(await page.$$eval('#transcript .turn', (t) => t.length), 0, 'a new chat starts empty');
  return ask(page, text);
}

// The bodies of the chat requests the page sends, from now on, as parsed JSON.
function recordChatRequests(page) {
  const bodies = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/v1/chat/completions') && req.method() === 'POST') bodies.push(JSON.parse(req.postData()));
  });
  return bodies;
}

describe('web console without keys', () => {
  let server;
  let downloads;
  let page;

  before(async () => {
    const weights = Buffer.alloc(65536, 7);
    const tinyModel = fs.readFileSync(TINY_MODEL);
    downloads = await startFakeDownloads({
      '/weights.gguf': (req, res) => {
        res.writeHead(200, { 'Content-Length': String(weights.length) });
        res.write(weights.subarray(0, 32768));
        res.end(weights.subarray(32768));
      },
      // A small GGUF model in pieces 150 ms apart, so that the page has a rate to show.
      '/slow.gguf': (req, res) => {
        res.writeHead(200, { 'Content-Length': String(tinyModel.length) });
        let sent = 0;
        const next = () => {
          if (res.destroyed) return;
          const piece = tinyModel.subarray(sent, sent + 1024);
          sent += piece.length;
          if (sent >= tinyModel.length) res.end(piece);
          else { res.write(piece); setTimeout(next, 150); }
        };
        next();
      },
    });
    server = await startServer();
    page = await openPage(chromium.browser);
  });
  after(async () => {
    if (page) await page.close();
    if (server) await server.stop();
    if (downloads) await downloads.close();
  });

  it('serves the page and its files with the policy, and 404 for unknown files', async () => {
    const root = await fetch(server.url + '/');
    assert.equal(root.status, 200);
    assert.match(root.headers.get('content-type'), /^text\/html/);
    const csp = root.headers.get('content-security-policy') || '';
    assert.match(csp, /(^|; )script-src 'self'(;|$)/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
    for (const [file, type] of [['app.js', /javascript/], ['style.css', /^text\/css/], ['icon.svg', /svg/]]) {
      const res = await fetch(server.url + '/ui/' + file);
      assert.equal(res.status, 200, file);
      assert.match(res.headers.get('content-type'), type, file);
      assert.equal(res.headers.get('content-security-policy'), csp, file);
    }
    const missing = await fetch(server.url + '/ui/nope.js');
    assert.equal(missing.status, 404);
    assert.equal(await missing.text(), '404 page not found\n');
  });

  it('loads without console errors and lists the four built-in models', async () => {
    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForFunction(
      () => document.querySelectorAll('#models tbody tr[data-model]').length >= 4, { timeout: 10000 });
    assert.deepEqual((await modelRows(page)).sort(), BUILTINS);
    const llama = await page.$eval('#models tr[data-model="tarnwick-llama3"]',
      (r) => [...r.cells].slice(0, 7).map((c) => c.textContent));
    assert.deepEqual(llama, ['tarnwick-llama3llama3, default', 'llama', '8b-instruct', 'Q4_K_M',
      '4.7 GB', 'llamacpp', 'general, coding, fast']);
    // The built-in entries name no file.
    assert.deepEqual(await weightsShown(page), Object.fromEntries(BUILTINS.map((n) => [n, 'Catalogue only'])));
    await screenshot(page, 'models');
    await assertClean(page);
  });

  it('shows the status and refreshes it', async () => {
    await page.click('#tab-status');
    await page.waitForFunction(() => document.getElementById('st-version').textContent === '1.0.0-tarnwick',
      { timeout: 10000 });
    assert.ok(await page.$$eval('#st-gpus .gpu .bar .fill', (f) => f.length) >= 1);
    // A completed inference shows up in the next refresh, without reloading the page.
    const before = Number(await page.$eval('#st-inferences', (e) => e.textContent));
    const res = await fetch(server.url + '/v1/chat/completions', {
      method: 'POST', body: JSON.stringify({ model: 'tarnwick-llama3', prompt: 'status check' }),
    });
    assert.equal(res.status, 200);
    await page.waitForFunction((n) => Number(document.getElementById('st-inferences').textContent) > n,
      { timeout: 8000 }, before);
    await page.waitForFunction(() => [...document.querySelectorAll('#st-resident td')]
      .some((td) => td.textContent === 'tarnwick-llama3'), { timeout: 8000 });
    await screenshot(page, 'status');
    await page.setViewport({ width: 390, height: 844 });
    await screenshot(page, 'status-phone');
    await page.setViewport({ width: 1280, height: 860 });
    await assertClean(page);
  });

  it('streams a chat reply that grows before the stream ends and equals the engine answer', async () => {
    await page.click('#tab-playground');
    await page.evaluate(() => {
      window.__snapshots = [];
      const transcript = document.getElementById('transcript');
      new MutationObserver(() => {
        const turn = transcript.querySelector('.turn:last-child');
        if (turn) {
          window.__snapshots.push({ state: turn.dataset.state, text: turn.querySelector('.reply').textContent });
        }
      }).observe(transcript, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.focus('#chat-prompt');
    await page.keyboard.type('write some');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Enter');
    await page.keyboard.up('Shift');
    await page.keyboard.type('words please');
    assert.equal(await page.$eval('#chat-prompt', (t) => t.value), 'write some\nwords please');
    assert.equal(await page.$$eval('#transcript .turn', (t) => t.length), 0, 'Shift+Enter sent the prompt');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#transcript .turn[data-state=done]', { timeout: 10000 });

    const shown = await page.$eval('#transcript .turn .reply', (r) => r.textContent);
    const res = await fetch(server.url + '/v1/chat/completions', {
      method: 'POST',
      body: JSON.stringify({ model: 'auto', messages: [{ role: 'user', content: 'write some\nwords please' }], stream: true }),
    });
    const engine = (await readEvents(res)).filter((d) => d !== '[DONE]')
      .map((d) => JSON.parse(d).delta.content).join('');
    assert.match(engine, /processed your query/);
    // One paragraph of prose: the text as streamed, less the space after the last word.
    assert.equal(shown, engine.trim());
    const snapshots = await page.evaluate(() => window.__snapshots);
    const partial = snapshots.filter((s) => s.state === 'streaming' && s.text.length > 0 && s.text.length < shown.length);
    assert.ok(partial.length >= 2, 'saw the reply grow while streaming: ' + JSON.stringify(snapshots.slice(0, 5)));
    for (const s of partial) assert.ok(engine.startsWith(s.text), 'partial text is a prefix of the answer');
    const [turn] = await turnsShown(page);
    assert.match(turn.stats.Speed, /^[\d.]+ tok\/s$/);
    // Routed automatically: the reply names the model that answered, which the page shows.
    const answered = JSON.parse((await readEvents(await fetch(server.url + '/v1/chat/completions', {
      method: 'POST',
      body: JSON.stringify({ model: 'auto', messages: [{ role: 'user', content: 'write some\nwords please' }], stream: true }),
    })))[0]).model;
    assert.ok(BUILTINS.includes(answered), answered);
    assert.equal(turn.stats.Model, answered);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-prompt');
    await assertClean(page);
  });

  it('shows routing, token counts and a response-cache hit for a repeated plain request', async () => {
    await page.click('#chat-stream');
    // Each in a new chat, so that both send the same one-message conversation.
    const [first, second] = [await askInNewChat(page, 'hello there'), await askInNewChat(page, 'hello there')];
    assert.equal(first.reply, 'Tarnwick Engine llama.cpp driver processed your query with hardware acceleration.');
    assert.equal(second.reply, first.reply);
    assert.match(first.stats.Routing, /^Intelligent routing matched intent 'general'/);
    assert.equal(first.stats.Cache, 'miss');
    assert.match(first.stats.Tokens, /^\d+ prompt · 10 reply · \d+ total$/);
    assert.match(second.stats.Routing, / \(KV Cache Hit\)$/);
    assert.match(second.stats.Cache, /^hit/);
    await screenshot(page, 'playground');
    await page.setViewport({ width: 390, height: 844 });
    await screenshot(page, 'playground-phone');
    await page.setViewport({ width: 1280, height: 860 });
    await assertClean(page);
  });

  it('sends the system prompt, temperature and max tokens with the request, and refuses bad values', async () => {
    const sent = recordChatRequests(page);
    await page.click('#chat-settings summary');
    await page.type('#chat-system', 'Answer in one line.');
    await page.type('#chat-temperature', '0.7');
    await page.type('#chat-max-tokens', '64');
    await screenshot(page, 'playground-settings');
    await askInNewChat(page, 'hello there');
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].messages, [{ role: 'system', content: 'Answer in one line.' },
      { role: 'user', content: 'hello there' }]);
    assert.equal(sent[0].temperature, 0.7);
    assert.equal(sent[0].max_tokens, 64);

    // Out of range: nothing is sent and the field's rule is shown.
    for (const [field, value, message] of [
      ['#chat-temperature', '3', 'Temperature must be a number from 0 to 2.'],
      ['#chat-max-tokens', '0', 'Max tokens must be a whole number above 0.'],
    ]) {
      const keep = await page.$eval(field, (i) => i.value);
      await page.$eval(field, (i, v) => { i.value = v; }, value);
      await page.focus('#chat-prompt');
      await page.keyboard.type('hello there');
      await page.keyboard.press('Enter');
      assert.equal(await page.$eval('#chat-error', (e) => e.textContent), message);
      await page.$eval(field, (i, v) => { i.value = v; }, keep);
      await page.$eval('#chat-prompt', (t) => { t.value = ''; });
    }
    assert.equal(sent.length, 1);

    // Empty fields leave the server's defaults: the request carries no setting.
    for (const field of ['#chat-system', '#chat-temperature', '#chat-max-tokens']) await page.$eval(field, (i) => { i.value = ''; });
    await askInNewChat(page, 'hello there');
    assert.deepEqual(Object.keys(sent.at(-1)).sort(), ['messages', 'model', 'stream']);
    await page.click('#chat-settings summary');
    await assertClean(page);
  });

  it('pulls a model with live progress to 100%, then deletes it after confirmation', async () => {
    await page.click('#tab-models');
    await page.waitForSelector('#models tr[data-model="tarnwick-llama3"]', { timeout: 10000 });
    await page.evaluate(() => {
      window.__progress = [];
      const bar = document.getElementById('pull-bar');
      new MutationObserver(() => window.__progress.push(bar.getAttribute('aria-valuenow')))
        .observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await page.type('#pull-name', 'tiny-test');
    await page.type('#pull-url', downloads.url('/weights.gguf'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#models tr[data-model="tiny-test"]', { timeout: 15000 });
    assert.equal(await page.$eval('#pull-message', (p) => p.textContent), 'Pulled tiny-test: model pull complete.');
    assert.equal(await page.$eval('#pull-warning', (p) => (p.hidden ? '' : p.textContent)),
      'Warning: the pulled file is not a model this server can run');
    assert.equal(await page.$eval('#pull-bar', (b) => b.getAttribute('aria-valuenow')), '100');
    assert.match(await page.$eval('#pull-text', (t) => t.textContent), /^100% · 65\.5 kB of 65\.5 kB$/);
    const seen = (await page.evaluate(() => window.__progress)).map(Number);
    assert.equal(seen.at(-1), 100);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], 'progress went back: ' + seen);
    await screenshot(page, 'models-pulled');
    // Not a GGUF file: nothing this server can run.
    assert.equal((await weightsShown(page))['tiny-test'], 'Catalogue only');

    // Cancel keeps the model; confirming deletes it.
    await clickInRow(page, 'tiny-test', 'Delete…');
    await clickInRow(page, 'tiny-test', 'Cancel');
    assert.ok((await modelRows(page)).includes('tiny-test'));
    await clickInRow(page, 'tiny-test', 'Delete…');
    await screenshot(page, 'models-confirm-delete');
    await clickInRow(page, 'tiny-test', 'Delete');
    await page.waitForFunction(() => !document.querySelector('#models tr[data-model="tiny-test"]'), { timeout: 10000 });
    assert.deepEqual(await apiModels(server), BUILTINS);
    await assertClean(page);
  });

  it('shows the speed and the time left while a pull runs, and the weights it put on disk', async () => {
    await page.evaluate(() => {
      window.__pullTexts = [];
      const text = document.getElementById('pull-text');
      new MutationObserver(() => window.__pullTexts.push(text.textContent))
        .observe(text, { childList: true, characterData: true, subtree: true });
    });
    await page.$eval('#pull-name', (i) => { i.value = ''; });
    await page.$eval('#pull-url', (i) => { i.value = ''; });
    await page.type('#pull-name', 'slow-test');
    await page.type('#pull-url', downloads.url('/slow.gguf'));
    await page.click('#pull-submit');
    await page.waitForSelector('#models tr[data-model="slow-test"]', { timeout: 15000 });
    const texts = await page.evaluate(() => window.__pullTexts);
    const running = texts.filter((t) => / of 9\.5 kB · [\d.]+ (B|kB)\/s · \d+s left$/.test(t));
    assert.ok(running.length >= 2, 'speed and time left while running: ' + JSON.stringify(texts));
    // The time left counts down as the bytes arrive.
    const left = running.map((t) => Number(/(\d+)s left$/.exec(t)[1]));
    assert.ok(left.at(-1) <= left[0], 'time left: ' + left);
    assert.equal(texts.at(-1), '100% · 9.5 kB of 9.5 kB');
    // A GGUF file: the entry comes from the file, and its weights are on disk.
    assert.equal((await weightsShown(page))['slow-test'], 'On disk · Q8_0 · 9.5 kB');
    assert.equal(await page.$eval('#pull-warning', (p) => p.hidden), true);
    await fetch(server.url + '/v1/models/slow-test', { method: 'DELETE' });
    await assertClean(page);
  });

  it('shows the error text of a failed pull', async () => {
    const direct = await fetch(server.url + '/v1/pull', {
      method: 'POST', body: JSON.stringify({ name: 'ghost', url: downloads.url('/missing.gguf') }),
    });
    const last = JSON.parse((await readEvents(direct)).at(-1));
    assert.equal(last.status, 'error');
    assert.ok(last.error);

    await page.$eval('#pull-name', (i) => { i.value = ''; });
    await page.$eval('#pull-url', (i) => { i.value = ''; });
    await page.type('#pull-name', 'ghost');
    await page.type('#pull-url', downloads.url('/missing.gguf'));
    await page.click('#pull-submit');
    await page.waitForFunction(() => document.getElementById('pull-message').classList.contains('error'),
      { timeout: 10000 });
    assert.equal(await page.$eval('#pull-message', (p) => p.textContent), 'Pull failed: ' + last.error);
    assert.ok(!(await modelRows(page)).includes('ghost'));
    await screenshot(page, 'models-pull-failed');
    await assertClean(page);
  });

  it('runs a benchmark and shows its figures', async () => {
    await clickInRow(page, 'tarnwick-llama3', 'Benchmark');
    await page.waitForFunction(() => [...document.querySelectorAll('#models tr.note td')]
      .some((td) => td.textContent.startsWith('Benchmark bench-')), { timeout: 30000 });
    const note = await page.$eval('#models tr.note td', (td) => td.textContent);
    assert.match(note, /tok\/s · first token [\d.]+ ms · average [\d.]+ ms · p95 [\d.]+ ms · peak VRAM \d+ MB · \d+ prompts$/);
    const lastBench = await page.$eval('#models tr[data-model="tarnwick-llama3"]', (r) => r.cells[7].textContent);
    assert.match(lastBench, /tok\/s · [\d.]+ ms avg$/);
    await assertClean(page);
  });

  it('fits every view into a 390 px and a 1280 px wide viewport', async () => {
    // A long name and a code reply, so that the catalogue and the playground have something wide.
    const long = 'a-model-with-a-rather-long-name-for-a-phone-screen';
    const pulled = await fetch(server.url + '/v1/pull', {
      method: 'POST', body: JSON.stringify({ name: long, url: downloads.url('/weights.gguf') }),
    });
    // The file is no model, so a warning follows the success.
    assert.deepEqual((await readEvents(pulled)).map((e) => JSON.parse(e).status).slice(-2), ['success', 'warning']);
    await page.setViewport({ width: 1280, height: 860 });
    await page.click('#tab-playground');
    await askInNewChat(page, 'some code with a list please');
    for (const view of ['status', 'models', 'playground', 'metrics']) {
      await page.setViewport({ width: 1280, height: 860 });
      await page.click('#tab-' + view);
      if (view === 'models') await page.waitForSelector(`#models tr[data-model="${long}"]`, { timeout: 10000 });
      if (view === 'status') await page.waitForSelector('#st-gpus .gpu', { timeout: 10000 });
      if (view === 'playground') await page.$eval('#chat-settings', (d) => { d.open = true; });
      assert.deepEqual(await overflowAt(page, 1280), [], view + ' at 1280 px');
      assert.deepEqual(await overflowAt(page, 390), [], view + ' at 390 px');
      await screenshot(page, view + '-390');
    }
    await page.setViewport({ width: 1280, height: 860 });
    await fetch(server.url + '/v1/models/' + long, { method: 'DELETE' });
    await assertClean(page);
  });

  it('charts the metrics over time', async () => {
    await page.click('#tab-metrics');
    // Two samples make a line; the page samples every 2 s.
    await page.waitForFunction(() => {
      const line = document.querySelector('figure[data-metric="tarnwick_gpu_vram_used_mb"] polyline');
      return line && line.getAttribute('points').split(' ').length >= 2;
    }, { timeout: 15000 });
    const families = await page.$$eval('figure[data-metric]', (f) => f.map((x) => x.dataset.metric));
    assert.ok(families.includes('tarnwick_active_loaded_models'), families.join());
    await screenshot(page, 'metrics');
    await assertClean(page);
  });
});

// What sticks out of a `width` px wide page: the page itself, any element past its edges, and any
// box that scrolls sideways. Code boxes are the one exception: long code lines scroll inside them.
async function overflowAt(page, width) {
  await page.setViewport({ width, height: 844 });
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : '');
    const out = [];
    if (document.documentElement.scrollWidth > vw) out.push('page is ' + document.documentElement.scrollWidth + ' px wide');
    for (const e of document.querySelectorAll('body *')) {
      if (e.closest('[hidden], pre, .sr') || e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      if (r.right > vw + 0.5 || r.left < -0.5) out.push(name(e) + ' spans ' + Math.round(r.left) + '..' + Math.round(r.right));
      const x = getComputedStyle(e).overflowX;
      if ((x === 'auto' || x === 'scroll') && e.scrollWidth > e.clientWidth + 1) out.push(name(e) + ' scrolls sideways');
    }
    return out;
  });
}

describe('web console with keys', () => {
  let server;
  let page;
  before(async () => {
    server = await startServer({ env: { TW_API_KEYS: 'sesame' } });
    page = await openPage(chromium.browser);
  });
  after(async () => {
    if (page) await page.close();
    if (server) await server.stop();
  });

  it('asks for a key, keeps it for the session only, and then works', async () => {
    const refused = (m) => m.includes('401');
    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForSelector('#key-form:not([hidden])', { timeout: 10000 });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'key-input');
    assert.deepEqual(await modelRows(page), []);
    assert.equal(await page.$eval('#models-error', (p) => p.textContent), 'This server needs an API key.');
    await screenshot(page, 'key-prompt');

    await page.type('#key-input', 'wrong');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('key-label').textContent.includes('refused'),
      { timeout: 10000 });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tw.apiKey')), null);

    await page.type('#key-input', 'sesame');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#models tbody tr[data-model]').length === 4,
      { timeout: 10000 });
    assert.ok(await page.$eval('#key-form', (f) => f.hidden));
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tw.apiKey')), 'sesame');
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(await page.evaluate(() => document.cookie), '');

    // The key survives a reload of the tab, and the status view uses it too.
    await page.goto(server.url + '/#status', { waitUntil: 'load' });
    await page.waitForFunction(() => document.getElementById('st-version').textContent === '1.0.0-tarnwick',
      { timeout: 10000 });
    assert.ok(await page.$eval('#key-form', (f) => f.hidden));
    await assertClean(page, { allowConsole: refused });

    // A new tab has its own session: it asks again.
    const other = await openPage(chromium.browser);
    try {
      await other.goto(server.url + '/#models', { waitUntil: 'load' });
      await other.waitForSelector('#key-form:not([hidden])', { timeout: 10000 });
    } finally {
      await other.close();
    }
  });
});

describe('web console with a hostile model name', () => {
  let server;
  let page;
  before(async () => {
    const manifest = [{
      name: HOSTILE, tag: '"><script>alert(2)</script>', version: '<b>7b</b>', aliases: null,
      size: 1000, vram_required_mb: 100, quantization: '<i>q</i>', architecture: '<svg onload=alert(3)>',
      backend: 'llamacpp', capabilities: ['general', '<u>x</u>'], context_window: 2048, pinned: false,
      created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z',
    }];
    server = await startServer({ files: { '.tarnwick/models/manifests.json': JSON.stringify(manifest) } });
    page = await openPage(chromium.browser);
  });
  after(async () => {
    if (page) await page.close();
    if (server) await server.stop();
  });

  it('shows the name as text everywhere and runs nothing', async () => {
    // Resident, so that the status view lists it as well.
    const res = await fetch(server.url + '/v1/chat/completions', {
      method: 'POST', body: JSON.stringify({ model: HOSTILE, prompt: 'hi' }),
    });
    assert.equal(res.status, 200);

    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#models tbody tr[data-model]').length === 5,
      { timeout: 10000 });
    const cells = await page.evaluate((name) => {
      const row = [...document.querySelectorAll('#models tr[data-model]')].find((r) => r.dataset.model === name);
      return row ? [...row.cells].slice(0, 7).map((c) => c.textContent) : null;
    }, HOSTILE);
    assert.deepEqual(cells, [HOSTILE, '<svg onload=alert(3)>', '<b>7b</b>', '<i>q</i>', '1.0 kB', 'llamacpp',
      'general, <u>x</u>']);
    const options = await page.$$eval('#chat-model option', (o) => o.map((x) => x.textContent));
    assert.ok(options.includes(HOSTILE), options.join());

    await page.click('#tab-status');
    await page.waitForFunction((name) => [...document.querySelectorAll('#st-resident td')]
      .some((td) => td.textContent === name), { timeout: 10000 }, HOSTILE);
    await screenshot(page, 'hostile-name');

    const injected = await page.evaluate(() => ({
      imgs: [...document.images].map((i) => i.getAttribute('src')),
      elements: document.querySelectorAll('main script, main svg:not(figure svg), main b, main i, main u').length,
    }));
    assert.deepEqual(injected.imgs, ['/ui/icon.svg']);
    assert.equal(injected.elements, 0);
    await assertClean(page);
  });
});

// Replies from an upstream model server (a fake vLLM on 127.0.0.1), whose text reaches the page
// as it is written: the whole reply in one streamed chunk, line breaks included.
describe('web console with an upstream model server', () => {
  let server;
  let upstream;
  let page;
  const prompts = []; // the prompts the upstream was sent
  // Markdown with every construct the console renders, and markup that must stay text.
  const REPLY = [
    'Intro with *emphasis*, **strong** and [a link](https://example.com/docs).',
    '',
    '- first item',
    '- second item',
    '',
    HOSTILE_REPLY,
    '',
    '[bad](javascript:window.__pwned=2)',
    '',
    '```html',
    '<script>window.__pwned=3</script>',
    '```',
  ].join('\n');
  const SENTENCE = 'Hello from upstream.';
  const CODE = 'def greet(name):\n    return "Hello, " + name + "! " + "This line is long enough to need scrolling on a phone."\n';
  // By the last line of the prompt: markup, code, or a sentence.
  const answer = (prompt) => {
    const last = prompt.split('\n').at(-1);
    if (last.includes('markup')) return REPLY;
    if (last.includes('slowly')) return 'Late.';
    if (last.includes('code')) return 'Here it is:\n\n```python\n' + CODE + '```';
    return SENTENCE;
  };

  before(async () => {
    upstream = await startFakeDownloads({
      '/v1/completions': (req, res) => {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
          const prompt = JSON.parse(body).prompt;
          prompts.push(prompt);
          const reply = () => {
            if (res.destroyed) return;
            res.writeHead(200, { 'Content-Type': 'application/json' });
            res.end(JSON.stringify({ choices: [{ text: answer(prompt) }] }));
          };
          if (prompt.split('\n').at(-1).includes('slowly')) setTimeout(reply, 3000);
          else reply();
        });
      },
    });
    const manifest = [{
      name: 'remote-writer', tag: 'latest', backend: 'vllm', capabilities: ['general'], vram_required_mb: 100,
      created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z',
    }, {
      // An entry described from its file, as the server writes one for a GGUF model it holds.
      name: 'local-q8', tag: 'latest', version: '1.0.0', size: 144_811_872, vram_required_mb: 230,
      quantization: 'Q8_0', architecture: 'llama', backend: 'llamacpp', capabilities: ['general'],
      context_window: 8192, checksum_sha256: 'ab'.repeat(32),
      gguf: { magic: 'GGUF', version: 3, tensor_count: 272, metadata_kv_count: 30, architecture: 'llama',
        context_length: 8192, embedding_length: 576, block_count: 30, vocab_size: 49152 },
      created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z',
    }];
    server = await startServer({
      env: { TW_VLLM_URL: upstream.url('') },
      files: { '.tarnwick/models/manifests.json': JSON.stringify(manifest) },
    });
    page = await openPage(chromium.browser);
  });
  after(async () => {
    if (page) await page.close();
    if (server) await server.stop();
    if (upstream) await upstream.close();
  });

  it('tells entries with weights on disk from catalogue-only ones', async () => {
    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForSelector('#models tr[data-model="local-q8"]', { timeout: 10000 });
    assert.deepEqual(await weightsShown(page), {
      ...Object.fromEntries(BUILTINS.map((n) => [n, 'Catalogue only'])),
      'local-q8': 'On disk · Q8_0 · 145 MB',
      'remote-writer': 'Catalogue only',
    });
    await screenshot(page, 'models-weights');
    await assertClean(page);
  });

  it('holds a conversation of two streamed turns, shows code in a box that copies, and starts anew', async () => {
    await page.goto(server.url + '/#playground', { waitUntil: 'load' });
    await page.waitForSelector('#chat-model option[value="remote-writer"]', { timeout: 10000 });
    await page.select('#chat-model', 'remote-writer');
    await page.browserContext().overridePermissions(server.url, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const sent = recordChatRequests(page);

    const first = await askInNewChat(page, 'hello there');
    assert.equal(first.reply, SENTENCE);
    const second = await ask(page, 'now write it in code');
    assert.deepEqual(sent.map((b) => b.messages), [
      [{ role: 'user', content: 'hello there' }],
      [{ role: 'user', content: 'hello there' }, { role: 'assistant', content: SENTENCE },
        { role: 'user', content: 'now write it in code' }],
    ]);
    for (const b of sent) assert.equal(b.stream, true);
    assert.equal(prompts.at(-1), 'user: hello there\nassistant: ' + SENTENCE + '\nuser: now write it in code');
    for (const turn of [first, second]) assert.equal(turn.stats.Model, 'remote-writer');
    const code = await page.$eval('#transcript .turn:last-child .reply', (r) => ({
      boxes: r.querySelectorAll('.codeblock').length,
      lang: r.querySelector('.codeblock .lang')?.textContent,
      text: r.querySelector('.codeblock pre code')?.textContent,
      font: getComputedStyle(r.querySelector('.codeblock pre')).fontFamily,
      before: r.querySelector(':scope > p')?.textContent,
    }));
    assert.deepEqual(code, { boxes: 1, lang: 'python', text: CODE, font: code.font, before: 'Here it is:' });
    assert.match(code.font, /monospace/);
    await page.click('#transcript .turn:last-child .codeblock button.copy');
    await page.waitForFunction(() => document.querySelector('#transcript .turn:last-child .copy').textContent === 'Copied',
      { timeout: 5000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE);
    await screenshot(page, 'playground-conversation');
    assert.deepEqual(await overflowAt(page, 390), [], 'a long code line scrolls inside its box only');
    await screenshot(page, 'playground-conversation-390');
    await page.setViewport({ width: 1280, height: 860 });

    // A new chat forgets the conversation: the next request carries only its own turn.
    await askInNewChat(page, 'hello again');
    assert.deepEqual(sent.at(-1).messages, [{ role: 'user', content: 'hello again' }]);
    await assertClean(page);
  });

  it('leaves a turn stopped before its reply out of the conversation', async () => {
    const sent = recordChatRequests(page);
    await askInNewChat(page, 'hello there');
    await page.focus('#chat-prompt');
    await page.keyboard.type('answer slowly');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#chat-stop:not([hidden])', { timeout: 5000 });
    await page.click('#chat-stop');
    await page.waitForSelector('#transcript .turn:last-child[data-state=error]', { timeout: 5000 });
    assert.deepEqual(await page.$$eval('#transcript .turn:last-child p', (ps) => ps.map((p) => p.textContent)),
      ['Stopped.', 'This turn is not part of the conversation.']);
    await ask(page, 'and again');
    assert.deepEqual(sent.at(-1).messages, [{ role: 'user', content: 'hello there' },
      { role: 'assistant', content: SENTENCE }, { role: 'user', content: 'and again' }]);
    await assertClean(page);
  });

  it('renders a reply as Markdown and keeps its markup as text, plain and streamed', async () => {
    await page.click('#chat-stream');
    const plain = await ask(page, 'show me markup');
    assert.equal(plain.stats.Model, 'remote-writer');
    const shown = await page.$eval('#transcript .turn:last-child .reply', (r) => ({
      paragraphs: r.querySelectorAll(':scope > p').length,
      em: r.querySelector('em')?.textContent,
      strong: r.querySelector('strong')?.textContent,
      links: [...r.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.textContent, a.rel, a.target]),
      items: [...r.querySelectorAll('ul > li')].map((li) => li.textContent),
      code: r.querySelector('.codeblock pre code')?.textContent,
      text: r.textContent,
    }));
    assert.equal(shown.em, 'emphasis');
    assert.equal(shown.strong, 'strong');
    assert.deepEqual(shown.links, [['https://example.com/docs', 'a link', 'noopener noreferrer', '_blank']]);
    assert.deepEqual(shown.items, ['first item', 'second item']);
    assert.equal(shown.paragraphs, 3);
    assert.equal(shown.code, '<script>window.__pwned=3</script>\n');
    assert.ok(shown.text.includes(HOSTILE_REPLY), shown.text);
    assert.ok(shown.text.includes('[bad](javascript:window.__pwned=2)'), shown.text);

    await page.click('#chat-stream');
    const streamed = await ask(page, 'the markup again');
    assert.equal(streamed.reply, plain.reply);
    assert.equal(streamed.stats.Model, 'remote-writer');

    await screenshot(page, 'hostile-reply');
    const injected = await page.evaluate(() => ({
      imgs: [...document.images].map((i) => i.getAttribute('src')),
      handlers: document.querySelectorAll('[onerror], [onload], [onclick]').length,
      scripts: document.querySelectorAll('main script').length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(injected, { imgs: ['/ui/icon.svg'], handlers: 0, scripts: 0, pwned: null });
    await assertClean(page);
  });
});

// Pulls from a model hub: a fake one on 127.0.0.1 that lists one repository holding one GGUF
// file and serves it slowly, or holds it after its first piece until the client goes away.
describe('web console pulling from a hub', () => {
  let server;
  let hub;
  let page;
  const model = fs.readFileSync(TINY_MODEL);
  const sha = require('node:crypto').createHash('sha256').update(model).digest('hex');
  let hold = false; // send the first piece, then nothing more

  before(async () => {
    const listing = JSON.stringify([{ type: 'file', path: 'tiny-q8_0.gguf', size: model.length,
      lfs: { oid: sha, size: model.length } }]);
    hub = await startFakeDownloads({
      '/api/models/org/tiny-gguf/tree/main?recursive=true': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(listing);
      },
      '/org/tiny-gguf/resolve/main/tiny-q8_0.gguf': (req, res) => {
        res.writeHead(200, { 'Content-Length': String(model.length), 'X-Linked-Etag': `"${sha}"` });
        if (req.method === 'HEAD') return res.end();
        let sent = 0;
        const next = () => {
          if (res.destroyed) return;
          const piece = model.subarray(sent, sent + 1024);
          sent += piece.length;
          if (sent >= model.length) return res.end(piece);
          res.write(piece);
          if (!hold) setTimeout(next, 150);
        };
        next();
      },
    });
    server = await startServer({ env: { TW_HUB_URL: hub.url('') } });
    page = await openPage(chromium.browser);
    await page.goto(server.url + '/#models', { waitUntil: 'load' });
    await page.waitForSelector('#models tr[data-model="tarnwick-llama3"]', { timeout: 10000 });
  });
  after(async () => {
    if (page) await page.close();
    if (server) await server.stop();
    if (hub) await hub.close();
  });

  async function startPull(name, source) {
    await page.$eval('#pull-name', (i) => { i.value = ''; });
    await page.$eval('#pull-url', (i) => { i.value = ''; });
    await page.type('#pull-name', name);
    if (source) await page.type('#pull-url', source);
    await page.click('#pull-submit');
  }

  it('pulls a GGUF file of a hub repository under the given name, with its speed and time left', async () => {
    hold = false;
    await page.evaluate(() => {
      window.__pullTexts = [];
      const text = document.getElementById('pull-text');
      new MutationObserver(() => window.__pullTexts.push(text.textContent))
        .observe(text, { childList: true, characterData: true, subtree: true });
    });
    await startPull('tiny', 'hf.co/org/tiny-gguf');
    assert.equal(await page.$eval('#pull-cancel', (b) => b.hidden), false, 'a hub pull can be cancelled');
    await page.waitForSelector('#models tr[data-model="tiny"]', { timeout: 15000 });
    assert.equal(await page.$eval('#pull-message', (p) => p.textContent), 'Pulled tiny: model pull complete.');
    assert.equal(await page.$eval('#pull-cancel', (b) => b.hidden), true);
    const texts = await page.evaluate(() => window.__pullTexts);
    assert.ok(texts.some((t) => / of 9\.5 kB · [\d.]+ (B|kB)\/s · \d+s left$/.test(t)), JSON.stringify(texts));
    assert.equal((await weightsShown(page)).tiny, 'On disk · Q8_0 · 9.5 kB');
    await assertClean(page);
  });

  it('cancels a hub pull from its button, leaving no entry', async () => {
    hold = true;
    const cancels = [];
    page.on('request', (req) => {
      if (req.url().endsWith('/v1/pull/cancel')) cancels.push(JSON.parse(req.postData()));
    });
    await startPull('hf.co/org/tiny-gguf');
    await page.waitForFunction(() => /^\d+% · 1\.0 kB of 9\.5 kB/.test(document.getElementById('pull-text').textContent),
      { timeout: 10000 });
    await screenshot(page, 'models-pull-cancel');
    await page.click('#pull-cancel');
    await page.waitForFunction(() => document.getElementById('pull-message').textContent.endsWith('cancelled.'),
      { timeout: 10000 });
    assert.equal(await page.$eval('#pull-message', (p) => p.textContent), 'Pull of hf.co/org/tiny-gguf cancelled.');
    // The name the server gives the pull: the repository's, in lower case.
    assert.deepEqual(cancels, [{ name: 'tiny-gguf' }]);
    assert.ok(!(await apiModels(server)).includes('tiny-gguf'));
    await assertClean(page);
  });
});

process.on('exit', () => { console.log('screenshots: ' + SCREENSHOT_DIR); });
