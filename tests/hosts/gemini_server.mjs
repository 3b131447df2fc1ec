// A scripted stand-in for the Gemini API on 127.0.0.1, for driving the real
// Gemini CLI in tests (it reaches it through GOOGLE_GEMINI_BASE_URL, with a
// made-up GEMINI_API_KEY). Like model_server.mjs, it records every request
// body and answers each generateContent call that offers tools with the next
// scripted reply.
//
// A reply is { text?, shell?, run? }: `shell` is a command for the CLI's
// run_shell_command tool, `run` (a function of the request body, which may
// return a promise) is awaited before the reply goes out. With no reply left
// the model says "ok" and its turn ends. The CLI's own questions (no tools:
// routing, checks of who speaks next) get a short JSON text that answers
// them without consuming the script.

import { startScriptedServer } from './scripted_server.mjs';

const usage = { promptTokenCount: 10, candidatesTokenCount: 10, totalTokenCount: 20 };

function response(parts) {
  return { candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }], usageMetadata: usage };
}

function parts(reply) {
  const out = [];
  if (reply.text || !reply.shell) out.push({ text: reply.text ?? 'ok' });
  if (reply.shell) out.push({ functionCall: { name: 'run_shell_command', args: { command: reply.shell } } });
  return out;
}

// Every text of a request's contents (and its system instruction), one part
// a line; a function's response counts as its JSON.
export function contentsText(body) {
  const out = [];
  for (const content of [body.systemInstruction, ...(body.contents ?? [])]) {
    for (const part of content?.parts ?? []) {
      if (typeof part.text === 'string') out.push(part.text);
      if (part.functionResponse) out.push(JSON.stringify(part.functionResponse));
    }
  }
  return out.join('\n');
}

// The contents from the last function response on: that response and what
// the host put before the model with it.
export function afterLastFunctionResponse(body) {
  const contents = body.contents ?? [];
  const at = contents.findLastIndex((c) => (c.parts ?? []).some((p) => p.functionResponse));
  if (at < 0) return null;
  return contentsText({ contents: contents.slice(at) });
}

export function startGeminiServer() {
  const generates = (path) => /:(stream)?[gG]enerateContent$/.test(path);
  return startScriptedServer({
    isAgent: (method, path, body) => generates(path) && Array.isArray(body.tools) && body.tools.length > 0,
    async answer({ path, body, agent }, res, { replies, errors }) {
      if (!generates(path)) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(path.endsWith(':countTokens') ? { totalTokens: 10 } : {}));
        return;
      }
      let answer;
      try {
        if (agent) {
          const reply = replies.shift() ?? { text: 'ok' };
          await reply.run?.(body);
          answer = response(parts(reply));
        } else {
          // The CLI's own questions ask for JSON; the user speaks next.
          answer = response([{ text: JSON.stringify({ reasoning: 'test', next_speaker: 'user', model_choice: 'flash',
            complexity_reasoning: 'test', complexity_score: 1 }) }]);
        }
      } catch (e) {
        errors.push(e);
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { code: 500, message: String(e), status: 'INTERNAL' } }));
        return;
      }
      if (path.endsWith(':streamGenerateContent')) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.end(`data: ${JSON.stringify(answer)}\r\n\r\n`);
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(answer));
      }
    },
  });
}
