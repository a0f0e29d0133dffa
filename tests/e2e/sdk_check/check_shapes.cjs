// What the SDK checks share: the text, tool calls and usage a shape of the
// fake service expects, and the walk over the fake's shapes that reads each
// one with a client and compares. Prints one line per shape and exits 1 on
// any mismatch (or when no shape was checked).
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

// `read(base, name)` gives { text, tools, usage: { input, output, stop } }.
async function checkShapes(base, read) {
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

module.exports = { checkShapes };
