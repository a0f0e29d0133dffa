// Reads every stream shape of the fake chat-completions service ("chat") or
// responses service ("responses") with the service's own TypeScript client
// and its streaming helpers, and checks that it gets the text, tool calls
// and usage that the daemon's provider must get.
// Usage: node openai_check.cjs chat|responses URL. Exits 1 on any mismatch.
const OpenAI = require('openai').default;
const assert = require('node:assert');

function expected(shape) {
  const out = { text: '', tools: [], usage: null };
  for (const ev of shape.expect.events) {
    if (ev[0] === 'token') out.text += ev[1];
    if (ev[0] === 'tool') out.tools.push({ id: ev[1], name: ev[2], input: ev[3] });
    if (ev[0] === 'usage') out.usage = { input: ev[1], output: ev[2], stop: ev[3] };
  }
  return out;
}

function client(base, name) {
  return new OpenAI({ apiKey: 'sk-sdk-check', baseURL: `${base}/shape/${name}`, maxRetries: 0 });
}

async function readChat(base, name) {
  const stream = client(base, name).chat.completions.stream({
    model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }], stream_options: { include_usage: true },
  });
  let text = '';
  stream.on('content', (delta) => { text += delta; });
  const done = await stream.finalChatCompletion();
  const choice = done.choices[0];
  const tools = (choice.message.tool_calls || []).map((c) => ({
    id: c.id, name: c.function.name, input: JSON.parse(c.function.arguments || '{}'),
  }));
  return {
    text, tools,
    usage: { input: done.usage.prompt_tokens, output: done.usage.completion_tokens, stop: choice.finish_reason },
  };
}

async function readResponses(base, name) {
  const stream = client(base, name).responses.stream({ model: 'gpt-test', input: 'hi' });
  let text = '';
  stream.on('response.output_text.delta', (ev) => { text += ev.delta; });
  const done = await stream.finalResponse();
  const tools = done.output.filter((o) => o.type === 'function_call').map((o) => ({
    id: o.call_id, name: o.name, input: JSON.parse(o.arguments || '{}'),
  }));
  return { text, tools, usage: { input: done.usage.input_tokens, output: done.usage.output_tokens, stop: done.status } };
}

async function main() {
  const [kind, base] = process.argv.slice(2);
  const read = kind === 'chat' ? readChat : readResponses;
  const shapes = await (await fetch(`${base}/_shapes`)).json();
  let failed = 0;
  let checked = 0;
  for (const [name, shape] of Object.entries(shapes)) {
    if (!shape.sdk) continue;
    checked++;
    try {
      if (shape.sdk === 'throws') {
        await assert.rejects(read(base, name));
      } else {
        assert.deepStrictEqual(await read(base, name), expected(shape));
      }
      console.log(`ok ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    }
  }
  console.log(`${checked - failed} passed, ${failed} failed`);
  process.exit(failed || checked === 0 ? 1 : 0);
}

main();
