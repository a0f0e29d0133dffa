// Reads every stream shape of the fake messages service with the service's
// own TypeScript client and checks that it gets the text, tool input and
// usage that the daemon's provider must get. Usage: node anthropic_check.cjs URL
// (URL of a fake started with the anthropic shapes). Prints one line per
// shape and exits 1 on any mismatch.
const Anthropic = require('@anthropic-ai/sdk').default;
const assert = require('node:assert');

function expected(shape) {
  const out = { text: '', tools: [], usage: null };
  for (const ev of shape.expect.events) {
    if (ev[0] === 'token') out.text += ev[1];
    if (ev[0] === 'tool') out.tools.push({ id: ev[1], name: ev[2], input: ev[3] });
    if (ev[0] === 'usage') out.usage = { input_tokens: ev[1], output_tokens: ev[2], stop_reason: ev[3] };
  }
  return out;
}

async function read(base, name) {
  const client = new Anthropic({ apiKey: 'sk-ant-sdk-check', baseURL: `${base}/shape/${name}`, maxRetries: 0 });
  let text = '';
  const stream = client.messages.stream({
    model: 'claude-test', max_tokens: 8192, messages: [{ role: 'user', content: 'hi' }],
  });
  stream.on('text', (t) => { text += t; });
  const msg = await stream.finalMessage();
  const tools = msg.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.input }));
  return {
    text, tools,
    usage: { input_tokens: msg.usage.input_tokens, output_tokens: msg.usage.output_tokens, stop_reason: msg.stop_reason },
  };
}

async function main() {
  const base = process.argv[2];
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
