// A scripted stand-in for the Anthropic Messages API on 127.0.0.1, for
// driving the real Claude Code CLI in tests. It records every request body, so
// a test can assert exactly what the model was given, and answers each
// `POST /v1/messages` with the next scripted reply: text, tool calls, or both.
// Everything else the host asks (token counts, other endpoints) gets a
// harmless answer.
//
// The host also asks the model things of its own (a session title, a quota
// probe): requests that offer no tools. Those never consume a scripted reply;
// they get a short text so that the script stays in step with the agent's
// turns.
//
//   const server = await startModelServer();
//   server.script({ tool: 'Bash', input: { command: 'mox list' } }, { text: 'done' });
//   ... run the host with ANTHROPIC_BASE_URL=server.url ...
//   const request = await server.waitFor((r) => r.agent);
//   await server.close();
//
// Run it on its own (node model_server.mjs) to print its address and log each
// request body as one line of JSON on standard output.

import { fileURLToPath } from 'node:url';

import { startScriptedServer, textsIn } from './scripted_server.mjs';

// A reply is { text?, tool?, input?, tools?: [{ name, input }], when?, run? },
// or a function of the request body that returns one. A reply with `when` (a
// function of the request body) answers only a request it accepts: a subagent
// runs beside its main agent, so their requests interleave. `run` (a function
// of the request body, which may return a promise) is called and awaited
// before the reply goes out, for what has to happen while the model "thinks".
// With no reply left for a request the agent is told "ok" and its turn ends.
function contentOf(reply) {
  const blocks = [];
  if (reply.text) blocks.push({ type: 'text', text: reply.text });
  const calls = reply.tools ?? (reply.tool ? [{ name: reply.tool, input: reply.input ?? {} }] : []);
  for (const call of calls) {
    blocks.push({ type: 'tool_use', id: `toolu_${nextId()}`, name: call.name, input: call.input ?? {} });
  }
  if (blocks.length === 0) blocks.push({ type: 'text', text: 'ok' });
  return blocks;
}

let ids = 0;
function nextId() {
  ids += 1;
  return `${Date.now().toString(36)}${ids.toString().padStart(6, '0')}`;
}

function message(body, content) {
  const stop = content.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
  return {
    id: `msg_${nextId()}`,
    type: 'message',
    role: 'assistant',
    model: body.model ?? 'claude-test',
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 10, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
}

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
}

function stream(res, msg) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  sse(res, 'message_start', { message: { ...msg, content: [], stop_reason: null, usage: { ...msg.usage, output_tokens: 1 } } });
  msg.content.forEach((block, index) => {
    if (block.type === 'text') {
      sse(res, 'content_block_start', { index, content_block: { type: 'text', text: '' } });
      sse(res, 'content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
    } else {
      sse(res, 'content_block_start', { index, content_block: { ...block, input: {} } });
      sse(res, 'content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    }
    sse(res, 'content_block_stop', { index });
  });
  sse(res, 'message_delta', { delta: { stop_reason: msg.stop_reason, stop_sequence: null }, usage: { output_tokens: msg.usage.output_tokens } });
  sse(res, 'message_stop', {});
  res.end();
}

// Every text the model was given in a request (system prompt, messages, tool
// results), one block a line, for matching with includes() or a regular
// expression.
export function textOf(body) {
  return textsIn([body.system, body.messages], ['text', 'content']);
}

// The words that opened the conversation: the user's first prompt, or a
// subagent's task.
export function promptOf(body) {
  const first = body.messages?.find((m) => m.role === 'user');
  if (!first) return '';
  if (typeof first.content === 'string') return first.content;
  const texts = first.content.filter((b) => b.type === 'text').map((b) => b.text);
  return texts.at(-1) ?? '';
}

// The messages after the result of the last tool call of a request: what the
// host put before the model once that tool had run.
export function afterLastToolResult(body) {
  const at = body.messages.findLastIndex((m) =>
    Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result'));
  if (at < 0) throw new Error('the request holds no tool result');
  return { result: body.messages[at].content.find((b) => b.type === 'tool_result'), rest: textOf({ messages: body.messages.slice(at) }) };
}

export function toolResultText(result) {
  return typeof result.content === 'string' ? result.content : textOf({ messages: [{ content: result.content }] });
}

export async function startModelServer({ log = null } = {}) {
  const waiters = new Set();
  const server = await startScriptedServer({
    isAgent: (method, path, body) =>
      method === 'POST' && path === '/v1/messages' && Array.isArray(body.tools) && body.tools.length > 0,
    onRequest(request) {
      log?.(request);
      for (const w of waiters) w.check();
    },
    answer: answerMessages,
  });
  const { requests } = server;
  return {
    ...server,
    // Resolves with the first request from index `from` on that `match`
    // accepts; rejects after `timeoutMs`.
    waitFor(match, { from = 0, timeoutMs = 60000 } = {}) {
      return new Promise((resolve, reject) => {
        const w = {
          check() {
            for (let i = from; i < requests.length; i++) {
              if (match(requests[i])) {
                waiters.delete(w);
                clearTimeout(w.timer);
                resolve(requests[i]);
                return;
              }
            }
          },
        };
        w.timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error(`no matching model request within ${timeoutMs} ms (${requests.length} requests so far)`));
        }, timeoutMs);
        waiters.add(w);
        w.check();
      });
    },
    close() {
      for (const w of waiters) clearTimeout(w.timer);
      return server.close();
    },
  };
}

async function answerMessages({ method, path, body, agent }, res, { replies, errors }) {
  if (method !== 'POST' || path !== '/v1/messages') {
    const answer = path.endsWith('/count_tokens') ? { input_tokens: 10 } : {};
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer));
    return;
  }
  let content;
  try {
    let reply = { text: agent ? 'ok' : 'Test session' };
    const at = agent ? replies.findIndex((r) => typeof r === 'function' || !r.when || r.when(body)) : -1;
    if (at >= 0) reply = replies.splice(at, 1)[0];
    if (typeof reply === 'function') reply = reply(body) ?? { text: 'ok' };
    await reply.run?.(body);
    content = contentOf(reply);
  } catch (e) {
    // The test's own script failed: the test sees it in `errors`, the host an
    // error it reports.
    errors.push(e);
    res.writeHead(500, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'api_error', message: String(e) } }));
    return;
  }
  const msg = message(body, content);
  if (body.stream) stream(res, msg);
  else {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(msg));
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = await startModelServer({
    log: (r) => process.stdout.write(`${JSON.stringify({ method: r.method, path: r.path, agent: r.agent, body: r.body })}\n`),
  });
  process.stderr.write(`model server at ${server.url}\n`);
}
