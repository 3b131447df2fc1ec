// A scripted stand-in for the OpenAI Responses API on 127.0.0.1, for driving
// the real Codex CLI in tests (Codex reaches it as a model provider of its
// own, configured by codex_host.mjs). Like model_server.mjs, it records every
// request body and answers each `POST /v1/responses` with the next scripted
// reply, streamed as Codex reads it.
//
// A reply is { text?, shell?, run? }: `shell` is a command for Codex's
// exec_command tool, `run` (a function of the request body, which may return
// a promise) is awaited before the reply goes out. With no reply left the
// model says "ok" and its turn ends. Requests that offer no tools (the host's
// own questions) never take a scripted reply.

import { startScriptedServer, textsIn } from './scripted_server.mjs';

let ids = 0;
const nextId = (prefix) => `${prefix}_${Date.now().toString(36)}${(ids += 1).toString().padStart(6, '0')}`;

function items(reply) {
  const out = [];
  if (reply.text || !reply.shell) {
    const text = reply.text ?? 'ok';
    out.push({ type: 'message', role: 'assistant', id: nextId('msg'), status: 'completed',
      content: [{ type: 'output_text', text, annotations: [] }] });
  }
  if (reply.shell) {
    out.push({ type: 'function_call', id: nextId('fc'), call_id: nextId('call'), name: 'exec_command',
      // Not a login shell: one would take PATH from the system's profile, and
      // lose the test's mox.
      arguments: JSON.stringify({ cmd: reply.shell, login: false }), status: 'completed' });
  }
  return out;
}

function stream(res, output) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const id = nextId('resp');
  event('response.created', { response: { id } });
  output.forEach((item, index) => {
    event('response.output_item.added', { output_index: index, item: item.type === 'message' ? { ...item, content: [] } : item });
    if (item.type === 'message') {
      event('response.output_text.delta', { output_index: index, content_index: 0, item_id: item.id, delta: item.content[0].text });
    }
    event('response.output_item.done', { output_index: index, item });
  });
  event('response.completed', { response: { id, output, usage: { input_tokens: 10, output_tokens: 10, total_tokens: 20,
    input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } } } });
  res.end();
}

// Every text of a request's input (instructions, messages, tool outputs), one
// block a line.
export function inputText(body) {
  return textsIn([body.instructions, body.input], ['text', 'content', 'output']);
}

// The input items from the last tool call on: its output, and what the host
// put before the model once that tool had run (Codex puts a hook's context
// beside the call's output).
export function afterLastToolCall(body) {
  const at = body.input.findLastIndex((item) => item.type === 'function_call');
  if (at < 0) return null;
  return inputText({ input: body.input.slice(at + 1) });
}

export function startResponsesServer() {
  return startScriptedServer({
    isAgent: (method, path, body) =>
      method === 'POST' && path.endsWith('/responses') && Array.isArray(body.tools) && body.tools.length > 0,
    async answer({ path, body, agent }, res, { replies, errors }) {
      if (!path.endsWith('/responses')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: [], models: [] }));
        return;
      }
      try {
        const reply = (agent ? replies.shift() : undefined) ?? { text: agent ? 'ok' : 'Test session' };
        await reply.run?.(body);
        stream(res, items(reply));
      } catch (e) {
        errors.push(e);
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: String(e) } }));
      }
    },
  });
}
