// Test support for the browser tests: the built tw-server as a child process, a fake download
// server, Chromium through puppeteer-core, and bounded waits. Everything listens on 127.0.0.1.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const BINARY_DIR = process.env.TW_BINARY_DIR || path.resolve(__dirname, '../../build');
const CHROMIUM = process.env.TW_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.TW_SCREENSHOT_DIR || path.join(BINARY_DIR, 'tests/web/screenshots');

// Polls `check` until it returns a truthy value; fails after `timeoutMs`.
async function waitFor(what, check, timeoutMs = 10000, everyMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The real tw-server on a free port with a fresh HOME. `files` are written under HOME first
// (relative path -> content).
async function startServer({ env = {}, files = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-web-'));
  for (const [rel, content] of Object.entries(files)) {
    const file = path.join(home, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  const port = await freePort();
  const childEnv = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('TW_') && k !== 'HOME') childEnv[k] = v;
  }
  Object.assign(childEnv, { HOME: home, TW_HOST: '127.0.0.1', TW_PORT: String(port) }, env);
  const child = spawn(path.join(BINARY_DIR, 'tw-server'), [], {
    cwd: home, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  let exited = null;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  child.on('exit', (code, signal) => { exited = signal || code; });
  const url = 'http://127.0.0.1:' + port;
  const server = {
    url, home,
    stderr: () => err,
    async stop() {
      if (exited === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGKILL');
        await gone;
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await waitFor('tw-server to listen', async () => {
      if (exited !== null) throw new Error(`tw-server exited (${exited}) before listening: ${err}`);
      if (!out.includes('listening on http://')) return false;
      return fetch(url + '/health').then((r) => r.ok, () => false);
    }, 15000);
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}

// A download server: `routes` maps a path to a handler (req, res). Unknown paths get 404.
async function startFakeDownloads(routes) {
  const srv = http.createServer((req, res) => {
    const handler = routes[req.url];
    if (handler) return handler(req, res);
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: (p) => `http://127.0.0.1:${srv.address().port}${p}`,
    close: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  };
}

async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-web-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// A page that records console errors, uncaught exceptions, dialogs and policy violations.
async function openPage(browser, { width = 1280, height = 860 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const problems = { console: [], exceptions: [], dialogs: [] };
  page.on('console', (m) => { if (m.type() === 'error') problems.console.push(m.text()); });
  page.on('pageerror', (e) => problems.exceptions.push(String(e)));
  page.on('dialog', async (d) => { problems.dialogs.push(d.message()); await d.dismiss(); });
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.problems = problems;
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, name + '.png'), fullPage: true });
}

// Reads a server-sent event stream to its end; the data of each event.
async function readEvents(res) {
  const text = await res.text();
  return text.split('\n\n').filter((b) => b.startsWith('data: ')).map((b) => b.slice(6));
}

module.exports = {
  waitFor, startServer, startFakeDownloads, launchBrowser, openPage, screenshot, readEvents,
  SCREENSHOT_DIR,
};
