'use strict';
// The runtime's side of the components socket: one HTTP/1.1 request per
// connection over a Unix socket, answered once and closed by the application.

const net = require('net');

const REQUEST_LINE = 'GET /v1/components/runtime HTTP/1.1';

function requestHead(nonce) {
  return `${REQUEST_LINE}\r\nHost: localhost\r\nAuthorization: Bearer ${nonce}\r\nAccept: application/json\r\n\r\n`;
}

// Splits a raw answer into status, headers (in order, as sent) and body.
function parseAnswer(raw) {
  const end = raw.indexOf('\r\n\r\n');
  if (end < 0) {
    return { raw, status: null, reason: null, headers: [], body: Buffer.alloc(0), json: null };
  }
  const lines = raw.subarray(0, end).toString('utf8').split('\r\n');
  const statusMatch = /^HTTP\/1\.1 (\d{3}) (.*)$/.exec(lines[0]);
  const headers = lines.slice(1).map((line) => {
    const colon = line.indexOf(':');
    return colon < 0 ? [line, ''] : [line.slice(0, colon), line.slice(colon + 1).trim()];
  });
  const body = raw.subarray(end + 4);
  let json = null;
  try {
    json = JSON.parse(body.toString('utf8'));
  } catch (_) {
    json = null;
  }
  return {
    raw,
    status: statusMatch ? Number(statusMatch[1]) : null,
    reason: statusMatch ? statusMatch[2] : null,
    headers,
    body,
    json,
  };
}

// Asks the socket for the components snapshot. `head` replaces the request
// head when a caller wants to send something else. Resolves with the parsed
// answer; rejects on a connection error or when nothing ends within timeoutMs.
function requestComponents(socketPath, nonce, options = {}) {
  const timeoutMs = options.timeoutMs || 3000;
  const head = options.head !== undefined ? options.head : requestHead(nonce);
  return new Promise((resolve, reject) => {
    const chunks = [];
    let settled = false;
    const socket = net.createConnection({ path: socketPath });
    const timer = setTimeout(() => {
      finish(new Error(`components socket: no complete answer within ${timeoutMs} ms`));
      socket.destroy();
    }, timeoutMs);
    function finish(error) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) reject(error);
      else resolve(parseAnswer(Buffer.concat(chunks)));
    }
    socket.on('connect', () => socket.write(head));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => finish(null));
    socket.on('close', () => finish(null));
    socket.on('error', (error) => {
      // A reset after a complete answer still counts as the answer.
      if (chunks.length > 0) finish(null);
      else finish(error);
    });
  });
}

module.exports = { REQUEST_LINE, requestHead, parseAnswer, requestComponents };
