// Reads every stream shape of the fake messages service with the service's
// own TypeScript client and checks that it gets the text, tool input and
// usage that the daemon's provider must get. Usage: node anthropic_check.cjs URL
// (URL of a fake started with the anthropic shapes). Prints one line per
// shape and exits 1 on any mismatch.
const Anthropic = require('@anthropic-ai/sdk').default;
const { checkShapes } = require('./check_shapes.cjs');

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
    usage: { input: msg.usage.input_tokens, output: msg.usage.output_tokens, stop: msg.stop_reason },
  };
}

checkShapes(process.argv[2], read);
