// What the scripted model servers share: an HTTP server on 127.0.0.1 only
// that records every request in order of arrival ({ at, method, path, body,
// agent }, the body parsed from JSON) and leaves the answer to the API's own
// `answer(request, res, { replies, errors })`, and the handle a test holds.
// A request is the agent's when it offers the model tools (`isAgent`); only
// those take the replies that a test scripts.

import { createServer } from 'node:http';

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export async function startScriptedServer({ isAgent, answer, onRequest = () => {} }) {
  const requests = [];
  const replies = [];
  const errors = [];  // what the scripted replies threw
  const server = createServer(async (req, res) => {
    const raw = await readBody(req);
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { body = { unparsed: raw }; }
    const path = req.url.split('?')[0];
    const request = { at: performance.now(), method: req.method, path, body, agent: isAgent(req.method, path, body) };
    requests.push(request);
    onRequest(request);
    await answer(request, res, { replies, errors });
  });
  server.keepAliveTimeout = 1000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    errors,
    // The agent's requests, in order.
    agentRequests: () => requests.filter((r) => r.agent),
    // Queues replies for the agent's next requests, in order.
    script: (...next) => { replies.push(...next); },
    pending: () => replies.length,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Every text in `values`, one block a line, for matching with includes() or a
// regular expression: strings as they are, arrays item by item, and of an
// object the values under `keys`, in that order.
export function textsIn(values, keys) {
  const out = [];
  const walk = (v) => {
    if (typeof v === 'string') out.push(v);
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object') keys.forEach((key) => walk(v[key]));
  };
  walk(values);
  return out.join('\n');
}
