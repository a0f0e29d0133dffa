// Reads every stream shape of the fake chat-completions service ("chat") or
// responses service ("responses") with the service's own TypeScript client
// and its streaming helpers, and checks that it gets the text, tool calls
// and usage that the daemon's provider must get.
// Usage: node openai_check.cjs chat|responses URL. Exits 1 on any mismatch.
const OpenAI = require('openai').default;
const { checkShapes } = require('./check_shapes.cjs');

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

const [kind, base] = process.argv.slice(2);
checkShapes(base, kind === 'chat' ? readChat : readResponses);
