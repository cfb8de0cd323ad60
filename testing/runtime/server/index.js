'use strict';
// Development stand-in for the runtime server. It takes its whole configuration
// from the environment the supervisor builds, serves the health endpoints, the
// interface settings and a small web page, and asks the components socket and
// the Lyrics worker the way the real server does. Tests steer its misbehaviour
// through a control file (see testing/README.md); without one it behaves.
// Plain Node 18, no packages.

const http = require('http');
const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');
const crypto = require('crypto');
const { requestComponents } = require('./components.js');

const startedAt = Date.now();
const env = process.env;

const identity = {
  runtimeSessionId: env.STAGORA_RUNTIME_SESSION_ID || '',
  generation: /^-?\d+$/.test(env.STAGORA_RUNTIME_GENERATION || '') ? Number(env.STAGORA_RUNTIME_GENERATION) : null,
  runtimeBuildHash: env.STAGORA_RUNTIME_BUILD_HASH || '',
  bridgeBuildHash: env.STAGORA_BRIDGE_BUILD_HASH || '',
};

// ---------------------------------------------------------------------------
// Stand-in folder: control file in, records out. Tests own it; the stand-in
// never creates it, so an ordinary run leaves no files behind.

function standInFolder() {
  if (env.STAGORA_STANDIN_DIR) return env.STAGORA_STANDIN_DIR;
  // The caches folder is the parent of the MIDI temporary folder the
  // supervisor hands over; the worker finds the same folder from its side.
  if (env.STAGORA_LYRICS_MIDI_TEMP_ROOT) {
    return path.join(path.dirname(env.STAGORA_LYRICS_MIDI_TEMP_ROOT), 'StandIn');
  }
  return null;
}

const folder = standInFolder();
const folderExists = (() => {
  try {
    return folder !== null && fs.statSync(folder).isDirectory();
  } catch (_) {
    return false;
  }
})();

function readControl() {
  if (!folderExists) return {};
  let parsed;
  try {
    parsed = JSON.parse(fs.readFileSync(path.join(folder, 'runtime-control.json'), 'utf8'));
  } catch (error) {
    if (error.code !== 'ENOENT') log(`control file unreadable: ${error.message}`);
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const merged = { ...parsed };
  delete merged.byGeneration;
  const byGeneration = parsed.byGeneration;
  if (identity.generation !== null && byGeneration && typeof byGeneration === 'object') {
    Object.assign(merged, byGeneration[String(identity.generation)] || {});
  }
  return merged;
}

function record(event, fields = {}) {
  if (!folderExists) return;
  const line = JSON.stringify({
    time: new Date().toISOString(),
    pid: process.pid,
    generation: identity.generation,
    event,
    ...fields,
  });
  try {
    fs.appendFileSync(path.join(folder, 'runtime-events.jsonl'), line + '\n', { mode: 0o600 });
  } catch (error) {
    log(`cannot record ${event}: ${error.message}`);
  }
}

function log(text) {
  process.stdout.write(`${new Date().toISOString()} stand-in runtime[${process.pid}] ${text}\n`);
}

// ---------------------------------------------------------------------------
// Answers

function sendJSON(res, status, value, padTo) {
  let body = Buffer.from(JSON.stringify(value), 'utf8');
  if (Number.isInteger(padTo) && padTo > body.length) {
    body = Buffer.concat([body, Buffer.alloc(padTo - body.length, 0x20)]);
  }
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

// Applies a misbehaviour mode; true when the request has been dealt with.
function misbehave(mode, req, res) {
  switch (mode) {
    case 'hang':
      // Accept the request and never answer it.
      req.socket.setTimeout(0);
      return true;
    case 'close':
      req.socket.destroy();
      return true;
    case 'garbage':
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":tru');
      return true;
    case 'partial':
      // Promise a whole document, send half of it and stall.
      req.socket.setTimeout(0);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 64 });
      res.write('{"ok":true,"runtimeSessionId":"');
      return true;
    default:
      return false;
  }
}

function isLoopback(req) {
  const address = req.socket.remoteAddress || '';
  return address === '127.0.0.1' || address === '::1' || address === '::ffff:127.0.0.1';
}

function readyDocument(control) {
  const document = {
    ok: true,
    runtimeSessionId: identity.runtimeSessionId,
    generation: identity.generation,
    runtimeBuildHash: identity.runtimeBuildHash,
    bridgeBuildHash: identity.bridgeBuildHash,
    pid: process.pid,
    contour: env.STAGORA_RUNTIME_CONTOUR || 'packaged',
  };
  const overrides = control.readyOverrides;
  if (overrides && typeof overrides === 'object') {
    for (const [key, value] of Object.entries(overrides)) {
      if (value === null) delete document[key];
      else document[key] = value;
    }
  }
  return document;
}

let readyRecorded = false;

function handleReady(req, res, control) {
  const delay = Number(control.readyDelayMs) || 0;
  if (Date.now() - startedAt < delay) {
    sendJSON(res, 503, { ok: false, status: 'starting' });
    return;
  }
  if (misbehave(control.readyMode, req, res)) return;
  const status = Number.isInteger(control.readyStatus) ? control.readyStatus : 200;
  const document = status === 200 ? readyDocument(control) : { ok: false, status: 'unavailable' };
  if (status === 200 && !readyRecorded) {
    readyRecorded = true;
    record('ready_answered', { document });
  }
  sendJSON(res, status, document, control.readyPadTo);
}

function handleRuntime(req, res, control) {
  if (misbehave(control.runtimeMode, req, res)) return;
  sendJSON(res, 200, {
    ok: true,
    contour: control.contour !== undefined ? control.contour : env.STAGORA_RUNTIME_CONTOUR || 'packaged',
    runtimeProfile: env.STAGORA_RUNTIME_PROFILE || 'live',
    pid: process.pid,
  });
}

// Interface settings. Like the real runtime, the stand-in keeps the default
// interface language in its data folder (the settings document, settings.json)
// across restarts, and has none until one is set: the settings it serves then
// have no interface section.
const settingsFile = env.STAGORA_DATA_ROOT ? path.join(env.STAGORA_DATA_ROOT, 'settings.json') : null;
const settings = {};

// The settings document as it is on disk: null when there is none, undefined
// when there is one that cannot be read (it is then never written over).
function readSettingsDocument() {
  if (!settingsFile) return null;
  let text;
  try {
    text = fs.readFileSync(settingsFile, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    log(`settings unreadable: ${error.message}`);
    return undefined;
  }
  try {
    const document = JSON.parse(text);
    if (document !== null && typeof document === 'object' && !Array.isArray(document)) return document;
  } catch (_) {
    // reported below
  }
  log('settings document is not a JSON object; it is left alone');
  return undefined;
}

function loadDefaultLanguage() {
  const document = readSettingsDocument();
  const stored = document && document.settings && document.settings.interface && document.settings.interface.defaultLanguage;
  if (stored === 'ru' || stored === 'en') settings.interface = { defaultLanguage: stored };
}

// Writes the language into the settings document, keeping everything else in
// it: a temporary sibling, flushed, renamed over the document.
function saveDefaultLanguage(language) {
  if (!settingsFile) return false;
  const existing = readSettingsDocument();
  if (existing === undefined) return false;
  const document = existing || { version: 6, settings: {}, connectionAccess: {}, karaokeAccess: {} };
  if (document.settings === null || typeof document.settings !== 'object' || Array.isArray(document.settings)) {
    log('settings document has no settings object; it is left alone');
    return false;
  }
  const inner = document.settings.interface;
  document.settings.interface = { ...(inner && typeof inner === 'object' && !Array.isArray(inner) ? inner : {}), defaultLanguage: language };
  const temporary = `${settingsFile}.${process.pid}.tmp`;
  try {
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true, mode: 0o700 });
    const fd = fs.openSync(temporary, 'wx', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(document));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, settingsFile);
    return true;
  } catch (error) {
    log(`cannot save the settings: ${error.message}`);
    try {
      fs.unlinkSync(temporary);
    } catch (_) {
      // nothing was left
    }
    return false;
  }
}

function hasControlToken(req) {
  const token = Buffer.from(env.STAGORA_CONTROL_TOKEN || '', 'utf8');
  const presented = Buffer.from(String(req.headers['x-stagora-control-token'] || ''), 'utf8');
  return token.length > 0 && presented.length === token.length && crypto.timingSafeEqual(token, presented);
}

function settingsAllowed(req) {
  // The server listens on every interface, so a change is taken only from the
  // loopback host or with the control token.
  return isLoopback(req) || hasControlToken(req);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function handleSettings(req, res, control, pathname) {
  if (Number.isInteger(control.settingsStatus)) {
    sendJSON(res, control.settingsStatus, { ok: false, error: 'stand-in settings status' });
    return;
  }
  if (pathname === '/api/settings' && req.method === 'GET') {
    sendJSON(res, 200, settings);
    return;
  }
  if (pathname === '/api/settings/interface' && req.method === 'PATCH') {
    if (!settingsAllowed(req)) {
      sendJSON(res, 403, { ok: false, error: 'forbidden' });
      return;
    }
    let change;
    try {
      change = JSON.parse((await readBody(req, 65536)).toString('utf8'));
    } catch (_) {
      sendJSON(res, 400, { ok: false, error: 'invalid_body' });
      return;
    }
    const language = change && change.defaultLanguage;
    if (language !== 'ru' && language !== 'en') {
      sendJSON(res, 400, { ok: false, error: 'invalid_language' });
      return;
    }
    const confirmed = control.confirmLanguage || language;
    settings.interface = { defaultLanguage: confirmed };
    const saved = saveDefaultLanguage(confirmed);
    record('settings_changed', { defaultLanguage: confirmed, saved });
    sendJSON(res, 200, settings);
    return;
  }
  sendJSON(res, 405, { ok: false, error: 'method_not_allowed' });
}

// Asks the components socket once, the way the real server does.
async function askComponents() {
  if (!env.STAGORA_COMPONENTS_SOCKET || !env.STAGORA_COMPONENTS_NONCE) {
    return { available: false };
  }
  const answer = await requestComponents(env.STAGORA_COMPONENTS_SOCKET, env.STAGORA_COMPONENTS_NONCE);
  return {
    available: true,
    status: answer.status,
    reason: answer.reason,
    headers: answer.headers,
    body: answer.json !== null ? answer.json : answer.body.toString('utf8'),
  };
}

function httpGetJSON(url, headers, timeoutMs) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { headers, timeout: timeoutMs }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let body = text;
        try {
          body = JSON.parse(text);
        } catch (_) {
          // keep the text
        }
        resolve({ status: response.statusCode, body });
      });
    });
    request.on('timeout', () => request.destroy(new Error('timed out')));
    request.on('error', reject);
  });
}

// Reaches the Lyrics worker through what the server learnt of it: its
// environment first, otherwise the components snapshot.
async function askWorker() {
  let url = env.LYRICS_WORKER_URL;
  let token = env.LYRICS_WORKER_AUTH_TOKEN;
  let source = 'environment';
  if (!url || !token) {
    const components = await askComponents().catch(() => ({ available: false }));
    const worker = components.body && components.body.worker;
    if (!worker) return { source: 'none' };
    url = `http://127.0.0.1:${worker.port}`;
    token = worker.token;
    source = 'components';
  }
  const answer = await httpGetJSON(`${url}/health/ready`, {
    Authorization: `Bearer ${token}`,
    Accept: 'application/json',
  }, 2000);
  return { source, url, ...answer };
}

// ---------------------------------------------------------------------------
// Web interface

const builtinPage = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Stagora</title></head>
<body><h1>Stagora</h1><p>Development stand-in runtime, session
<code id="session"></code>, generation <code id="generation"></code>.</p>
<script>
fetch('/health/ready').then(r => r.json()).then(d => {
  document.getElementById('session').textContent = d.runtimeSessionId;
  document.getElementById('generation').textContent = d.generation;
});
</script></body></html>
`;

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

function serveWeb(req, res, pathname) {
  const dist = env.STAGORA_WEB_DIST;
  let relative = pathname === '/' ? 'index.html' : pathname.slice(1);
  if (pathname === '/admin') relative = 'admin.html';
  if (!dist) {
    if (pathname === '/' || pathname === '/admin') {
      res.writeHead(200, { 'Content-Type': contentTypes['.html'] });
      res.end(builtinPage);
    } else {
      sendJSON(res, 404, { ok: false, error: 'not_found' });
    }
    return;
  }
  let file;
  try {
    const root = fs.realpathSync(dist);
    file = fs.realpathSync(path.join(root, decodeURIComponent(relative)));
    if (!file.startsWith(root + path.sep) || !fs.statSync(file).isFile()) file = null;
  } catch (_) {
    file = null;
  }
  if (!file) {
    if (pathname === '/' || pathname === '/admin') {
      res.writeHead(200, { 'Content-Type': contentTypes['.html'] });
      res.end(builtinPage);
    } else {
      sendJSON(res, 404, { ok: false, error: 'not_found' });
    }
    return;
  }
  const type = contentTypes[path.extname(file)] || 'application/octet-stream';
  res.writeHead(200, { 'Content-Type': type });
  fs.createReadStream(file).pipe(res);
}

// ---------------------------------------------------------------------------
// Server

async function route(req, res) {
  const control = readControl();
  const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
  const delay = Number(control.answerDelayMs) || 0;
  if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));

  if (pathname === '/health/ready') return handleReady(req, res, control);
  if (pathname === '/health/runtime') return handleRuntime(req, res, control);
  if (pathname === '/health/live') return sendJSON(res, 200, { ok: true, pid: process.pid });
  if (pathname === '/health/show') {
    return sendJSON(res, 200, { ok: true, pid: process.pid, uptimeMs: Date.now() - startedAt });
  }
  if (pathname.startsWith('/api/settings')) return handleSettings(req, res, control, pathname);
  if (pathname.startsWith('/standin/')) {
    // Test hooks reveal the worker's token and the socket's answer: they need
    // the control token as well as the loopback host.
    if (!isLoopback(req) || !hasControlToken(req)) return sendJSON(res, 403, { ok: false, error: 'forbidden' });
    if (pathname === '/standin/components') {
      const answer = await askComponents().catch((error) => ({ available: true, error: error.message }));
      record('components_asked', { status: answer.status, error: answer.error });
      return sendJSON(res, 200, answer);
    }
    if (pathname === '/standin/worker') {
      const answer = await askWorker().catch((error) => ({ source: 'error', error: error.message }));
      record('worker_asked', { source: answer.source, status: answer.status, error: answer.error });
      return sendJSON(res, 200, answer);
    }
    return sendJSON(res, 404, { ok: false, error: 'not_found' });
  }
  if (req.method === 'GET' || req.method === 'HEAD') return serveWeb(req, res, pathname);
  return sendJSON(res, 404, { ok: false, error: 'not_found' });
}

const server = http.createServer((req, res) => {
  route(req, res).catch((error) => {
    log(`request ${req.url} failed: ${error.message}`);
    if (!res.headersSent) sendJSON(res, 500, { ok: false, error: 'internal' });
    else res.destroy();
  });
});

function listen() {
  const port = env.PORT !== undefined ? Number(env.PORT) : 5173;
  const host = env.STAGORA_HTTP_HOST || '0.0.0.0';
  server.on('error', (error) => {
    log(`cannot listen on ${host}:${port}: ${error.message}`);
    record('listen_failed', { code: error.code || null });
    process.exit(1);
  });
  server.listen(port, host, () => {
    const actual = server.address().port;
    log(`listening on ${host}:${actual}`);
    record('listening', { host, port: actual });
  });
}

// Starts a chain of `levels` sleeping processes below the server.
function spawnDescendants(levels, ignoreTerm) {
  const eventsFile = folderExists ? path.join(folder, 'runtime-events.jsonl') : '';
  const script = path.join(__dirname, 'descendant.js');
  const child = childProcess.spawn(process.execPath, [script, String(levels), ignoreTerm ? '1' : '0', eventsFile], {
    stdio: 'ignore',
  });
  child.unref();
  log(`spawned grandchild ${child.pid}`);
  record('grandchild_spawned', { childPid: child.pid, levels, ignoresSigterm: Boolean(ignoreTerm) });
}

function exitNow(control, why) {
  record('exiting', { why, exitCode: control.exitCode, exitSignal: control.exitSignal || null });
  log(`exiting: ${why}`);
  if (control.exitSignal) {
    // Our own handlers must not turn the signal into a clean stop.
    process.removeAllListeners(control.exitSignal);
    process.kill(process.pid, control.exitSignal);
    // A signal the process catches or ignores must not leave it running.
    setTimeout(() => process.exit(1), 1000).unref();
    return;
  }
  process.exit(Number.isInteger(control.exitCode) ? control.exitCode : 1);
}

function onTerminationSignal(signal) {
  const control = readControl();
  if (control.ignoreSigterm) {
    record('signal_ignored', { signal });
    log(`ignoring ${signal}`);
    return;
  }
  record('signal_received', { signal });
  log(`stopping on ${signal}`);
  const delay = Number(control.stopDelayMs) || 0;
  setTimeout(() => {
    server.close();
    process.exit(0);
  }, delay);
}

// A runtime whose supervisor has gone would hold the web port against the next
// start; it ends on its own, unless a test wants the orphan.
function watchSupervisor(control) {
  const supervisor = Number(env.STAGORA_RUNTIME_SUPERVISOR_PID);
  if (!Number.isInteger(supervisor) || supervisor < 2 || control.ignoreSupervisorExit) return;
  const timer = setInterval(() => {
    try {
      process.kill(supervisor, 0);
      return;
    } catch (error) {
      if (error.code === 'EPERM') return;
    }
    clearInterval(timer);
    record('supervisor_gone', { supervisorPid: supervisor });
    log(`supervisor ${supervisor} has gone; stopping`);
    server.close();
    process.exit(0);
  }, 500);
}

function main() {
  const control = readControl();
  log(`starting, session ${identity.runtimeSessionId || '-'}, generation ${identity.generation}`);
  record('launch', {
    ppid: process.ppid,
    cwd: process.cwd(),
    argv: process.argv,
    execPath: process.execPath,
    nodeVersion: process.version,
    env: { ...env },
  });

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => onTerminationSignal(signal));
  }

  loadDefaultLanguage();
  if (typeof control.defaultLanguage === 'string') settings.interface = { defaultLanguage: control.defaultLanguage };
  if (control.spawnGrandchild) {
    const levels = Number.isInteger(control.spawnGrandchild) && control.spawnGrandchild > 0 ? control.spawnGrandchild : 1;
    spawnDescendants(levels, control.grandchildIgnoresSigterm);
  }
  if (Number.isInteger(control.exitAfterMs)) {
    setTimeout(() => exitNow(readControl(), `exitAfterMs ${control.exitAfterMs}`), control.exitAfterMs);
  }
  if (Number.isInteger(control.logIntervalMs) && control.logIntervalMs > 0) {
    const bytes = Number.isInteger(control.logBytes) && control.logBytes > 0 ? control.logBytes : 128;
    const line = 'x'.repeat(Math.max(0, bytes - 1)) + '\n';
    setInterval(() => process.stdout.write(line), control.logIntervalMs);
  }
  watchSupervisor(control);
  if (control.listen === false) {
    log('not listening (control file)');
    setInterval(() => {}, 1 << 30);
  } else {
    const delay = Number(control.listenDelayMs) || 0;
    setTimeout(listen, delay);
  }
  const recordComponents = () =>
    askComponents()
      .then((answer) => record('components_answer', answer))
      .catch((error) => record('components_error', { message: error.message }));
  if (control.askComponentsAtStart !== false && env.STAGORA_COMPONENTS_SOCKET) recordComponents();
  if (Number.isInteger(control.componentsPollMs) && control.componentsPollMs > 0 && env.STAGORA_COMPONENTS_SOCKET) {
    setInterval(recordComponents, control.componentsPollMs);
  }
}

main();
