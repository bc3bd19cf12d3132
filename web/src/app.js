// The Tarnwick console, bundled with its libraries into /ui/app.js when the server is built.
// Everything shown comes from the API and is inserted as text (textContent, text nodes), never
// parsed as markup; replies are Markdown, turned into nodes by markdown.js.
import { renderMarkdown } from './markdown.js';

(() => {
  const $ = (id) => document.getElementById(id);
  const KEY_STORE = 'tw.apiKey';
  const STATUS_EVERY_MS = 2000;
  const METRICS_EVERY_MS = 2000;
  const METRICS_KEEP_MS = 5 * 60 * 1000;

  // ---- small DOM helpers -------------------------------------------------------------------

  // el('td', {class: 'num'}, 'text', child): strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v);
    }
    node.append(...children.filter((c) => c !== undefined && c !== null));
    return node;
  }

  // Gives each body cell of `table` the text of its column's header as data-label, which narrow
  // screens show in front of the value when the rows are laid out as cards.
  function labelCells(table) {
    const heads = [...table.tHead.rows[0].cells].map((th) => th.textContent);
    for (const row of table.tBodies[0].rows) {
      if (row.cells.length !== heads.length) continue;
      [...row.cells].forEach((td, i) => { if (heads[i]) td.dataset.label = heads[i]; });
    }
  }

  function say(node, text, isError) {
    node.textContent = text || '';
    node.classList.toggle('error', Boolean(isError));
  }

  function fmtBytes(n) {
    if (typeof n !== 'number' || n < 0) return '–';
    const units = ['B', 'kB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
    return (i === 0 ? String(n) : n.toFixed(n < 100 ? 1 : 0)) + ' ' + units[i];
  }

  function fmtDuration(s) {
    s = Math.max(0, Math.floor(s || 0));
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    const parts = [];
    if (d) parts.push(d + 'd');
    if (d || h) parts.push(h + 'h');
    if (d || h || m) parts.push(m + 'm');
    parts.push((s % 60) + 's');
    return parts.join(' ');
  }

  const fmtNum = (x, digits) => (typeof x === 'number' && isFinite(x) ? x.toFixed(digits) : '–');

  function fmtTime(iso) {
    const t = Date.parse(iso);
    return isNaN(t) ? '–' : new Date(t).toLocaleTimeString();
  }

  // ---- API access ---------------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message, type) {
      super(message);
      this.status = status;
      this.type = type || '';
    }
  }

  function storedKey() {
    try { return sessionStorage.getItem(KEY_STORE) || ''; } catch { return ''; }
  }

  async function errorFrom(res) {
    const text = await res.text().catch(() => '');
    try {
      const body = JSON.parse(text);
      if (body && typeof body.message === 'string') return new ApiError(res.status, body.message, body.type);
    } catch { /* not JSON: use the text */ }
    return new ApiError(res.status, text.trim() || 'HTTP ' + res.status);
  }

  // fetch with the session's key; a 401 opens the key field. Resolves only for 2xx replies.
  async function call(path, { method = 'GET', body, signal } = {}) {
    const headers = {};
    const key = storedKey();
    if (key) headers.Authorization = 'Bearer ' + key;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res;
    try {
      res = await fetch(path, {
        method, headers, signal, cache: 'no-store',
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      throw new ApiError(0, 'The server cannot be reached.');
    }
    if (res.ok) return res;
    const err = await errorFrom(res);
    if (res.status === 401) {
      askForKey(Boolean(key));
      err.message = key ? 'The API key was refused.' : 'This server needs an API key.';
    }
    throw err;
  }

  const getJSON = async (path) => (await call(path)).json();

  // Yields the data of each server-sent event of a streamed reply.
  async function* events(res) {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true }).replace(/\r\n/g, '\n');
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const data = block.split('\n').filter((l) => l.startsWith('data:'))
          .map((l) => l.slice(5).replace(/^ /, '')).join('\n');
        if (data) yield data;
      }
    }
  }

  function parseEvent(data) {
    try { return JSON.parse(data); } catch { return null; }
  }

  // ---- API key ------------------------------------------------------------------------------

  const keyForm = $('key-form');

  function askForKey(refused) {
    if (refused) {
      try { sessionStorage.removeItem(KEY_STORE); } catch { /* storage unavailable */ }
    }
    $('key-label').textContent = refused
      ? 'The API key was refused. Enter another key.'
      : 'This server needs an API key.';
    const wasHidden = keyForm.hidden;
    keyForm.hidden = false;
    $('key-forget').hidden = true;
    if (wasHidden) $('key-input').focus();
  }

  keyForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const key = $('key-input').value.trim();
    if (!key) return;
    try { sessionStorage.setItem(KEY_STORE, key); } catch { /* storage unavailable */ }
    $('key-input').value = '';
    keyForm.hidden = true;
    $('key-forget').hidden = false;
    refreshAll();
  });

  $('key-forget').addEventListener('click', () => {
    try { sessionStorage.removeItem(KEY_STORE); } catch { /* storage unavailable */ }
    $('key-forget').hidden = true;
    refreshAll();
  });

  // ---- views --------------------------------------------------------------------------------

  const VIEWS = ['status', 'models', 'playground', 'metrics'];
  let current = '';

  function show(view) {
    if (!VIEWS.includes(view)) view = 'status';
    current = view;
    for (const v of VIEWS) {
      $('view-' + v).hidden = v !== view;
      $('tab-' + v).setAttribute('aria-selected', String(v === view));
    }
    if (location.hash !== '#' + view) history.replaceState(null, '', '#' + view);
    if (view === 'status') pollStatus();
    if (view === 'models') loadModels();
    if (view === 'metrics') drawCharts();
  }

  for (const tab of document.querySelectorAll('[role=tab]')) {
    tab.addEventListener('click', () => show(tab.dataset.view));
  }
  window.addEventListener('hashchange', () => show(location.hash.slice(1)));

  function refreshAll() {
    loadModels();
    if (current === 'status') pollStatus();
  }

  // ---- status -------------------------------------------------------------------------------

  let statusTimer = 0;
  let statusBusy = false;

  // One refresh at a time; while the status view is shown, the next follows 2 s after the last.
  async function pollStatus() {
    clearTimeout(statusTimer);
    if (statusBusy) return;
    statusBusy = true;
    let again = true;
    try {
      renderStatus(await getJSON('/api/status'));
      say($('st-error'), '');
    } catch (e) {
      say($('st-error'), e.message, true);
      again = e.status !== 401; // resumes once a key is given
    } finally {
      statusBusy = false;
    }
    if (again && current === 'status') statusTimer = setTimeout(pollStatus, STATUS_EVERY_MS);
  }

  function renderStatus(s) {
    $('st-version').textContent = s.version || '–';
    $('st-uptime').textContent = fmtDuration(s.uptime_seconds);
    $('st-inferences').textContent = String(s.total_inferences ?? '–');
    $('st-ram').textContent = (s.used_ram_mb ?? '–') + ' / ' + (s.total_ram_mb ?? '–') + ' MB';

    const gpus = (s.gpus || []).map((g) => {
      const pct = g.total_vram_mb > 0 ? Math.min(100, (100 * g.used_vram_mb) / g.total_vram_mb) : 0;
      const fill = el('div', { class: 'fill' });
      fill.style.width = pct.toFixed(1) + '%';
      return el('div', { class: 'gpu' },
        el('div', { class: 'gpu-head' },
          el('strong', { text: g.name }), el('span', { class: 'muted', text: ' ' + (g.backend || '') })),
        el('div', {
          class: 'bar', role: 'progressbar', 'aria-label': 'VRAM of ' + g.name,
          'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': pct.toFixed(0),
        }, fill),
        el('div', { class: 'muted', text:
          `${g.used_vram_mb} / ${g.total_vram_mb} MB VRAM · ${fmtNum(g.gpu_utilization_pct, 0)}% busy · ` +
          `${fmtNum(g.core_temp_celsius, 0)} °C` }));
    });
    $('st-gpus').replaceChildren(...gpus);

    const rows = (s.active_models || []).map((m) => el('tr', null,
      el('td', { text: m.name }),
      el('td', { class: 'num', text: m.vram_usage_mb + ' MB' }),
      el('td', { class: 'num', text: String(m.priority) }),
      el('td', { text: m.pinned ? 'yes' : 'no' }),
      el('td', { text: fmtTime(m.last_access_at) })));
    if (rows.length === 0) rows.push(el('tr', null, el('td', { colspan: '5', class: 'muted', text: 'No model is resident.' })));
    $('st-resident').tBodies[0].replaceChildren(...rows);
    labelCells($('st-resident'));
    $('st-updated').textContent = 'Updated ' + new Date().toLocaleTimeString();
  }

  // ---- models -------------------------------------------------------------------------------

  let models = [];
  let modelsLoaded = false;
  const rowNotes = new Map(); // model name -> {text, error} shown under its row
  let confirmingDelete = '';

  async function loadModels() {
    try {
      const list = await getJSON('/api/models');
      models = (Array.isArray(list) ? list : []).slice().sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      modelsLoaded = true;
      say($('models-error'), '');
    } catch (e) {
      models = [];
      modelsLoaded = false;
      say($('models-error'), e.message, true);
    }
    renderModels();
    fillModelChoice();
  }

  function lastBenchmark(m) {
    const h = m.benchmark_history;
    if (!Array.isArray(h) || h.length === 0) return '–';
    const b = h[h.length - 1];
    return `${fmtNum(b.tokens_per_second, 1)} tok/s · ${fmtNum(b.average_latency_ms, 1)} ms avg`;
  }

  // Whether an entry's weights are on disk: the server describes each model file it holds from
  // the file's GGUF header. Every other entry (the built-in ones, and a pulled file that is no
  // model this server can run) is catalogue-only.
  function weightsOf(m) {
    if (m.gguf) return { state: 'disk', text: `On disk · ${m.quantization || 'unknown type'} · ${fmtBytes(m.size)}` };
    return { state: 'catalogue', text: 'Catalogue only' };
  }

  function renderModels() {
    const rows = [];
    for (const m of models) {
      const actions = el('td', { class: 'actions' });
      if (confirmingDelete === m.name) {
        const no = el('button', { type: 'button', text: 'Cancel' });
        no.addEventListener('click', () => { confirmingDelete = ''; renderModels(); });
        const yes = el('button', { type: 'button', class: 'danger', text: 'Delete' });
        yes.addEventListener('click', () => deleteModel(m.name));
        actions.append(el('span', { class: 'confirm', text: 'Delete ' + m.name + '?' }), yes, ' ', no);
        queueMicrotask(() => no.focus());
      } else {
        const bench = el('button', { type: 'button', text: 'Benchmark' });
        bench.addEventListener('click', () => benchmark(m.name, bench));
        const del = el('button', { type: 'button', class: 'danger', text: 'Delete…' });
        del.addEventListener('click', () => { confirmingDelete = m.name; renderModels(); });
        actions.append(bench, ' ', del);
      }
      rows.push(el('tr', { 'data-model': m.name },
        el('td', { class: 'name' }, el('span', { text: m.name }),
          (m.aliases || []).length ? el('div', { class: 'muted small', text: m.aliases.join(', ') }) : null),
        el('td', { text: m.architecture || '–' }),
        el('td', { text: m.version || '–' }),
        el('td', { text: m.quantization || '–' }),
        el('td', { class: 'num', text: fmtBytes(m.size) }),
        el('td', { text: m.backend || 'llamacpp' }),
        el('td', { text: (m.capabilities || []).join(', ') || '–' }),
        el('td', { text: lastBenchmark(m) }),
        el('td', { class: 'weights', 'data-weights': weightsOf(m).state, text: weightsOf(m).text }),
        actions));
      const note = rowNotes.get(m.name);
      if (note) {
        rows.push(el('tr', { class: 'note' },
          el('td', { colspan: '10', class: note.error ? 'error' : 'result', role: note.error ? 'alert' : 'status', text: note.text })));
      }
    }
    if (rows.length === 0) {
      const text = modelsLoaded ? 'The catalogue is empty.' : 'The catalogue could not be loaded.';
      rows.push(el('tr', null, el('td', { colspan: '10', class: 'muted', text })));
    }
    $('models').tBodies[0].replaceChildren(...rows);
    labelCells($('models'));
  }

  async function benchmark(name, button) {
    button.disabled = true;
    button.textContent = 'Running…';
    rowNotes.set(name, { text: 'Benchmark running…' });
    try {
      const b = await (await call('/api/benchmark?model=' + encodeURIComponent(name))).json();
      rowNotes.set(name, { text:
        `Benchmark ${b.id}: ${fmtNum(b.tokens_per_second, 1)} tok/s · first token ${fmtNum(b.time_to_first_token_ms, 1)} ms · ` +
        `average ${fmtNum(b.average_latency_ms, 1)} ms · p95 ${fmtNum(b.p95_latency_ms, 1)} ms · ` +
        `peak VRAM ${b.peak_vram_mb} MB · ${b.total_prompts} prompts` });
    } catch (e) {
      rowNotes.set(name, { text: 'Benchmark failed: ' + e.message, error: true });
    }
    await loadModels();
  }

  async function deleteModel(name) {
    confirmingDelete = '';
    try {
      await call('/v1/models/' + encodeURIComponent(name), { method: 'DELETE' });
      rowNotes.delete(name);
      say($('models-error'), '');
      await loadModels();
      say($('pull-message'), 'Deleted ' + name + '.');
    } catch (e) {
      rowNotes.set(name, { text: 'Delete failed: ' + e.message, error: true });
      renderModels();
    }
  }

  // ---- pull ---------------------------------------------------------------------------------

  // A hub reference, as the server takes it in a pull's name or repo: hf.co/<org>/<repo>[:<type>].
  const HUB_REF = /^hf\.co\/([^/\s:]+)\/([^/\s:]+)(?::([^/\s:]+))?$/i;

  // The catalogue name the server gives a hub pull that names no model: the repository's name,
  // then "-<type>" when a type is given, in lower case.
  function hubCatalogueName(ref) {
    const m = HUB_REF.exec(ref);
    return m ? (m[2] + (m[3] ? '-' + m[3] : '')).toLowerCase() : '';
  }

  // The request body of a pull from the form's two fields, and the name under which the cancel
  // route knows it.
  function pullRequest(name, source) {
    if (HUB_REF.test(source)) return { body: { name, repo: source }, cancelName: name };
    if (!source && HUB_REF.test(name)) return { body: { name }, cancelName: hubCatalogueName(name) };
    return { body: source ? { name, url: source } : { name }, cancelName: name };
  }

  // The pull's rate over its last few seconds, from the progress events as they arrive; used
  // when the server's events carry no rate of their own.
  const RATE_WINDOW_MS = 3000;
  let pullSamples = [];

  function pullRate(downloaded) {
    const now = performance.now();
    pullSamples.push([now, downloaded]);
    while (pullSamples.length > 2 && pullSamples[0][0] < now - RATE_WINDOW_MS) pullSamples.shift();
    const [t0, b0] = pullSamples[0];
    const seconds = (now - t0) / 1000;
    return seconds >= 0.2 && downloaded > b0 ? (downloaded - b0) / seconds : 0;
  }

  function setPullProgress(ev) {
    const bar = $('pull-bar');
    const known = ev.total > 0;
    const pct = known ? Math.min(100, ev.percent) : 0;
    bar.classList.toggle('indeterminate', !known);
    bar.firstElementChild.style.width = (known ? pct : 100) + '%';
    if (known) bar.setAttribute('aria-valuenow', pct.toFixed(0));
    else bar.removeAttribute('aria-valuenow');
    const parts = [known
      ? `${pct.toFixed(0)}% · ${fmtBytes(ev.downloaded)} of ${fmtBytes(ev.total)}`
      : fmtBytes(ev.downloaded) + ' received'];
    const reported = typeof ev.bytes_per_second === 'number';
    const rate = reported ? ev.bytes_per_second : pullRate(ev.downloaded);
    if (rate > 0 && !(known && ev.downloaded >= ev.total)) {
      parts.push(fmtBytes(Math.round(rate)) + '/s');
      const left = reported ? ev.eta_seconds : known ? Math.ceil((ev.total - ev.downloaded) / rate) : -1;
      if (typeof left === 'number' && left >= 0) parts.push(fmtDuration(left) + ' left');
    }
    $('pull-text').textContent = parts.join(' · ');
  }

  // The text of a pull event that is neither progress nor the outcome, or '' for none.
  function pullStep(ev) {
    if (ev.status === 'queued') return `Waiting for a download slot${ev.position > 0 ? ' (number ' + ev.position + ' in line)' : ''}…`;
    if (typeof ev.status === 'string' && ev.status.startsWith('converting')) {
      const text = ev.status.charAt(0).toUpperCase() + ev.status.slice(1);
      return ev.tensors_total > 0 ? `${text} · ${ev.tensors_done} of ${ev.tensors_total} tensors` : text + '…';
    }
    return typeof ev.status === 'string' ? ev.message || ev.status : '';
  }

  let cancelName = '';
  let cancelAsked = false;

  $('pull-cancel').addEventListener('click', async () => {
    const button = $('pull-cancel');
    button.disabled = true;
    button.textContent = 'Cancelling…';
    try {
      await call('/v1/pull/cancel', { method: 'POST', body: { name: cancelName } });
      cancelAsked = true;
    } catch (err) {
      say($('pull-message'), 'Cancel failed: ' + err.message, true);
      button.disabled = false;
      button.textContent = 'Cancel pull';
    }
  });

  $('pull-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = $('pull-name').value.trim();
    const source = $('pull-url').value.trim();
    if (!name) return;
    const request = pullRequest(name, source);
    const submit = $('pull-submit');
    const cancel = $('pull-cancel');
    submit.disabled = true;
    cancelName = request.cancelName;
    cancelAsked = false;
    cancel.disabled = false;
    cancel.textContent = 'Cancel pull';
    cancel.hidden = !cancelName;
    $('pull-progress').hidden = false;
    $('pull-warning').hidden = true;
    pullSamples = [];
    setPullProgress({ downloaded: 0, total: 1, percent: 0 });
    say($('pull-message'), 'Pulling ' + name + '…');
    let outcome = null;
    const warnings = [];
    try {
      const res = await call('/v1/pull', { method: 'POST', body: request.body });
      for await (const data of events(res)) {
        const ev = parseEvent(data);
        if (!ev) continue;
        if (ev.status === 'success' || ev.status === 'error') outcome = ev;
        else if (ev.status === 'warning') warnings.push(ev.message || 'warning');
        else if ('downloaded' in ev) setPullProgress(ev);
        else if (pullStep(ev)) $('pull-text').textContent = pullStep(ev);
      }
      if (!outcome) say($('pull-message'), 'The pull of ' + name + ' ended without a result.', true);
      else if (outcome.status === 'error') {
        say($('pull-message'), cancelAsked ? 'Pull of ' + name + ' cancelled.'
          : 'Pull failed: ' + (outcome.error || outcome.message || 'unknown error'), !cancelAsked);
      } else {
        say($('pull-message'), 'Pulled ' + name + ': ' + (outcome.message || 'done') + '.');
        $('pull-name').value = '';
        $('pull-url').value = '';
      }
      if (warnings.length) {
        $('pull-warning').textContent = 'Warning: ' + warnings.join('; ');
        $('pull-warning').hidden = false;
      }
    } catch (err) {
      say($('pull-message'), 'Pull failed: ' + err.message, true);
    } finally {
      submit.disabled = false;
      cancel.hidden = true;
      cancelName = '';
      if (!outcome || outcome.status !== 'success') $('pull-progress').hidden = true;
    }
    loadModels();
  });

  // ---- playground ---------------------------------------------------------------------------

  // The conversation so far, as the API takes it: user and assistant turns in order. Each request
  // carries all of it (after the system prompt, when one is set), since the server keeps no
  // conversation of its own. A turn enters it once its reply has some text.
  let conversation = [];
  let chatAbort = null;
  let chatEpoch = 0; // bumped by "New chat", so that a reply still running is not kept

  function fillModelChoice() {
    const select = $('chat-model');
    const keep = select.value;
    const options = [el('option', { value: 'auto', text: 'Automatic routing' })];
    for (const m of models) options.push(el('option', { value: m.name, text: m.name }));
    select.replaceChildren(...options);
    select.value = models.some((m) => m.name === keep) ? keep : 'auto';
  }

  const prompt = $('chat-prompt');

  prompt.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      $('chat-form').requestSubmit();
    }
  });

  $('chat-stop').addEventListener('click', () => chatAbort && chatAbort.abort());

  $('chat-new').addEventListener('click', () => {
    chatEpoch++;
    if (chatAbort) chatAbort.abort();
    chatAbort = null;
    $('chat-send').hidden = false;
    $('chat-stop').hidden = true;
    conversation = [];
    $('transcript').replaceChildren();
    say($('chat-error'), '');
    prompt.focus();
  });

  // The generation settings of the form, as request fields; an empty field leaves the server's
  // default. Throws a message for a value out of range.
  function chatSettings() {
    const out = {};
    const temperature = $('chat-temperature');
    if (temperature.value.trim() !== '') {
      const t = Number(temperature.value);
      if (!isFinite(t) || t < 0 || t > 2) throw new Error('Temperature must be a number from 0 to 2.');
      out.temperature = t;
    }
    const maxTokens = $('chat-max-tokens');
    if (maxTokens.value.trim() !== '') {
      const n = Number(maxTokens.value);
      if (!Number.isInteger(n) || n < 1) throw new Error('Max tokens must be a whole number above 0.');
      out.max_tokens = n;
    }
    return out;
  }

  function statLine(dl, label, value) {
    dl.append(el('dt', { text: label }), el('dd', { text: value }));
  }

  const tokensLine = (u) =>
    `${u.prompt_tokens ?? 0} prompt · ${u.completion_tokens ?? 0} reply · ${u.total_tokens ?? 0} total`;

  // The model that answered, as the reply names it; the one asked for only when the reply names
  // none and a model was chosen by name.
  const answeredBy = (reported, asked) => reported || (asked !== 'auto' ? asked : 'not reported');

  // Draws the reply's Markdown at most once per frame while it streams; `flush` draws at once.
  function replyPainter(node) {
    let text = '';
    let frame = 0;
    const draw = () => { frame = 0; node.replaceChildren(renderMarkdown(text)); };
    return {
      get text() { return text; },
      add(piece) {
        text += piece;
        if (!frame) frame = requestAnimationFrame(draw);
      },
      set(all) { text = all; this.flush(); },
      flush() { if (frame) cancelAnimationFrame(frame); draw(); },
    };
  }

  $('chat-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = prompt.value;
    if (!text.trim() || chatAbort) return;
    say($('chat-error'), '');
    let settings;
    try {
      settings = chatSettings();
    } catch (err) {
      say($('chat-error'), err.message, true);
      return;
    }
    const model = $('chat-model').value;
    const stream = $('chat-stream').checked;
    const system = $('chat-system').value.trim();
    const user = { role: 'user', content: text };
    const messages = [...(system ? [{ role: 'system', content: system }] : []), ...conversation, user];
    const epoch = chatEpoch;

    const reply = el('div', { class: 'reply' });
    const painter = replyPainter(reply);
    const stats = el('dl', { class: 'stats' });
    const turn = el('article', { class: 'turn', 'data-state': 'waiting' },
      el('div', { class: 'prompt', text: text }), reply, stats);
    $('transcript').append(turn);
    prompt.value = '';
    chatAbort = new AbortController();
    $('chat-send').hidden = true;
    $('chat-stop').hidden = false;
    const started = performance.now();
    const body = { model, messages, stream, ...settings };
    try {
      const res = await call('/v1/chat/completions', { method: 'POST', body, signal: chatAbort.signal });
      if (stream) {
        turn.dataset.state = 'streaming';
        let pieces = 0, last = null, answered = '';
        try {
          for await (const data of events(res)) {
            if (data === '[DONE]') break;
            const chunk = parseEvent(data);
            if (!chunk) continue;
            last = chunk;
            answered = chunk.model || answered;
            const piece = chunk.delta && chunk.delta.content;
            if (piece) { painter.add(piece); pieces++; turn.scrollIntoView({ block: 'end' }); }
          }
        } finally {
          painter.flush();
          // A reply stopped part way still counts: the conversation goes on from what was shown.
          if (painter.text && epoch === chatEpoch) conversation.push(user, { role: 'assistant', content: painter.text });
        }
        if (pieces === 0) throw new ApiError(0, 'The stream ended without any text.');
        statLine(stats, 'Model', answeredBy(answered, model));
        statLine(stats, 'Routing', 'not reported for streamed replies; turn Stream off to see it');
        statLine(stats, 'Tokens', last && last.usage ? tokensLine(last.usage)
          : `not reported (${pieces} ${pieces === 1 ? 'piece' : 'pieces'} streamed)`);
        statLine(stats, 'Speed', last && last.tokens_per_sec ? fmtNum(last.tokens_per_sec, 1) + ' tok/s' : '–');
        statLine(stats, 'Cache', 'not used (streamed replies bypass the response cache)');
      } else {
        const r = await res.json();
        const content = (r.choice && r.choice.content) || '';
        painter.set(content);
        if (content && epoch === chatEpoch) conversation.push(user, { role: 'assistant', content });
        const reason = r.routing_reason || '';
        const hit = reason.endsWith(' (KV Cache Hit)');
        statLine(stats, 'Model', answeredBy(r.model, model));
        statLine(stats, 'Routing', reason || '–');
        statLine(stats, 'Tokens', tokensLine(r.usage || {}));
        statLine(stats, 'Speed', r.tokens_per_sec ? fmtNum(r.tokens_per_sec, 1) + ' tok/s' : '–');
        statLine(stats, 'Cache', hit ? 'hit: answered from the response cache' : 'miss');
      }
      statLine(stats, 'Time', fmtNum((performance.now() - started) / 1000, 2) + ' s');
      turn.dataset.state = 'done';
    } catch (err) {
      turn.dataset.state = 'error';
      const msg = err.name === 'AbortError' ? 'Stopped.' : err.message;
      turn.append(el('p', { class: 'error', role: 'alert', text: msg }));
      if (!painter.text) turn.append(el('p', { class: 'muted small', text: 'This turn is not part of the conversation.' }));
    } finally {
      if (epoch === chatEpoch) {
        chatAbort = null;
        $('chat-send').hidden = false;
        $('chat-stop').hidden = true;
        prompt.focus();
      }
    }
  });

  // ---- metrics ------------------------------------------------------------------------------

  // family name -> {help, series: Map(label text -> [[time, value], ...])}
  const families = new Map();
  const SVG = 'http://www.w3.org/2000/svg';

  function parseMetrics(text, now) {
    const help = new Map();
    for (const line of text.split('\n')) {
      if (line.startsWith('# HELP ')) {
        const rest = line.slice(7);
        const sp = rest.indexOf(' ');
        if (sp > 0) help.set(rest.slice(0, sp), rest.slice(sp + 1));
        continue;
      }
      if (!line || line.startsWith('#')) continue;
      const m = /^([A-Za-z_:][A-Za-z0-9_:]*)(\{.*\})?\s+(\S+)/.exec(line);
      if (!m) continue;
      const value = Number(m[3]);
      if (!isFinite(value)) continue;
      let fam = families.get(m[1]);
      if (!fam) families.set(m[1], (fam = { help: '', series: new Map() }));
      fam.help = help.get(m[1]) || fam.help;
      const label = m[2] ? m[2].slice(1, -1) : '';
      if (!fam.series.has(label)) fam.series.set(label, []);
      const points = fam.series.get(label);
      points.push([now, value]);
      while (points.length && points[0][0] < now - METRICS_KEEP_MS) points.shift();
    }
  }

  async function pollMetrics() {
    try {
      const res = await fetch('/metrics', { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      parseMetrics(await res.text(), Date.now());
      say($('metrics-error'), '');
      if (current === 'metrics') drawCharts();
    } catch (e) {
      say($('metrics-error'), 'Metrics unavailable: ' + e.message, true);
    }
    setTimeout(pollMetrics, METRICS_EVERY_MS);
  }

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    return node;
  }

  function chart(name, fam, now) {
    const W = 600, H = 140, L = 44, B = 18, T = 6;
    const all = [...fam.series.values()].flat();
    let max = Math.max(1, ...all.map((p) => p[1]));
    let min = Math.min(0, ...all.map((p) => p[1]));
    const x = (t) => L + ((W - L - 4) * (t - (now - METRICS_KEEP_MS))) / METRICS_KEEP_MS;
    const y = (v) => T + ((H - T - B) * (max - v)) / (max - min || 1);
    const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': name });
    root.append(svg('line', { x1: L, y1: y(min), x2: W - 4, y2: y(min), class: 'axis' }));
    const top = svg('text', { x: L - 4, y: T + 8, class: 'tick', 'text-anchor': 'end' });
    top.textContent = String(+max.toPrecision(4));
    const bottom = svg('text', { x: L - 4, y: y(min), class: 'tick', 'text-anchor': 'end' });
    bottom.textContent = String(+min.toPrecision(4));
    const left = svg('text', { x: L, y: H - 4, class: 'tick' });
    left.textContent = '−5 min';
    const right = svg('text', { x: W - 4, y: H - 4, class: 'tick', 'text-anchor': 'end' });
    right.textContent = 'now';
    root.append(top, bottom, left, right);
    const legend = el('ul', { class: 'legend' });
    let i = 0;
    for (const [label, points] of fam.series) {
      const cls = 's' + (i++ % 6);
      root.append(svg('polyline', {
        class: 'line ' + cls,
        points: points.map((p) => x(p[0]).toFixed(1) + ',' + y(p[1]).toFixed(1)).join(' '),
      }));
      const latest = points.length ? points[points.length - 1][1] : NaN;
      legend.append(el('li', null, el('span', { class: 'swatch ' + cls }), (label || name) + ': ' + latest));
    }
    return el('figure', { class: 'chart', 'data-metric': name },
      el('figcaption', null, el('strong', { text: fam.help || name }), el('span', { class: 'muted', text: ' ' + name })),
      root, legend);
  }

  function drawCharts() {
    const now = Date.now();
    const figures = [];
    for (const [name, fam] of families) figures.push(chart(name, fam, now));
    if (figures.length === 0) figures.push(el('p', { class: 'muted', text: 'Waiting for the first sample…' }));
    $('charts').replaceChildren(...figures);
  }

  // ---- start --------------------------------------------------------------------------------

  if (storedKey()) $('key-forget').hidden = false;
  show(location.hash.slice(1));
  if (current !== 'models') loadModels();
  pollMetrics();
})();
