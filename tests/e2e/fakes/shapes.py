"""Stream shapes of the model services, each with what a client must make of it.

One table serves three checkers: the provider tests (the daemon's own
providers read each shape from the fake), and the services' published
TypeScript clients (tests/e2e/sdk_check), which must read the shapes marked
"sdk" the same way, so that the fake cannot drift from the real wire format.

A shape is {"reply": <fake reply>, "expect": {...}, "sdk": "same"|"throws"|None}.
expect: "events": the provider's stream events in order, each ["token", text],
["tool", id, name, input] or ["usage", input_tokens, output_tokens, stop_reason];
and "error": [kind, message] with kind transient/permanent, or
"error_prefix": [kind, start of the message] for texts that come from libcurl.
"""

import copy
import json


def anthropic_message(input_tokens=12, usage=True):
    msg = {"id": "msg_01", "type": "message", "role": "assistant", "model": "claude-test", "content": [],
           "stop_reason": None, "stop_sequence": None}
    if usage:
        msg["usage"] = {"input_tokens": input_tokens, "output_tokens": 1} if input_tokens is not None \
            else {"output_tokens": 1}
    return ["message_start", {"type": "message_start", "message": msg}]


def a_text_start(i):
    return ["content_block_start", {"type": "content_block_start", "index": i,
                                    "content_block": {"type": "text", "text": ""}}]


def a_text(i, text):
    return ["content_block_delta", {"type": "content_block_delta", "index": i,
                                    "delta": {"type": "text_delta", "text": text}}]


def a_stop(i):
    return ["content_block_stop", {"type": "content_block_stop", "index": i}]


def a_tool_start(i, tool_id, name):
    block = {"type": "tool_use", "name": name, "input": {}}
    if tool_id is not None:
        block["id"] = tool_id
    return ["content_block_start", {"type": "content_block_start", "index": i, "content_block": block}]


def a_json(i, part):
    return ["content_block_delta", {"type": "content_block_delta", "index": i,
                                    "delta": {"type": "input_json_delta", "partial_json": part}}]


def a_delta(stop_reason="end_turn", output_tokens=34):
    return ["message_delta", {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                              "usage": {"output_tokens": output_tokens}}]


A_PING = ["ping", {"type": "ping"}]
A_END = ["message_stop", {"type": "message_stop"}]

# The answer to the daemon's validation probe.
A_PROBE_OK = {"status": 200, "body": {"type": "message", "content": []}}


def a_text_reply(*pieces, stop="end_turn", input_tokens=12, output_tokens=5, **extra):
    """A whole answer of the given text pieces, for a scripted agent run."""
    events = [anthropic_message(input_tokens), a_text_start(0)]
    events += [a_text(0, p) for p in pieces]
    events += [a_stop(0), a_delta(stop, output_tokens), A_END]
    return {"events": events, **extra}


def a_tool_reply(*calls, input_tokens=10, output_tokens=3):
    """An answer asking for the given (id, name, input) tool calls."""
    events = [anthropic_message(input_tokens)]
    for i, (tool_id, name, args) in enumerate(calls):
        events += [a_tool_start(i, tool_id, name), a_json(i, json.dumps(args)), a_stop(i)]
    events += [a_delta("tool_use", output_tokens), A_END]
    return {"events": events}

TEXT = "Hello, wörld ✓ done"
A_TEXT_EVENTS = [anthropic_message(), a_text_start(0), A_PING, a_text(0, "Hello, "), a_text(0, "wörld ✓ done"),
                 a_stop(0), a_delta(), A_END]
A_TEXT_EXPECT = {"events": [["token", "Hello, "], ["token", "wörld ✓ done"], ["usage", 12, 34, "end_turn"]]}


def cuts_inside(reply, needles):
    """Byte offsets that cut the rendered body in the middle of each needle."""
    from sse_fake import render_events
    whole = b"".join(render_events(reply))
    return [whole.index(n.encode()) + 1 for n in needles]


def _anthropic():
    s = {}
    s["text_lf"] = {"reply": {"events": A_TEXT_EVENTS}, "expect": A_TEXT_EXPECT, "sdk": "same"}
    s["text_crlf"] = {"reply": {"events": A_TEXT_EVENTS, "framing": "crlf"}, "expect": A_TEXT_EXPECT, "sdk": "same"}
    s["text_one_byte_chunks"] = {"reply": {"events": A_TEXT_EVENTS, "chunks": 1, "chunk_delay": 0},
                                 "expect": A_TEXT_EXPECT, "sdk": "same"}
    split = {"events": A_TEXT_EVENTS, "chunk_delay": 0.02}
    split["chunks"] = cuts_inside(split, ["\n\n", "ö", "✓"])
    s["text_split_inside_separator_and_character"] = {"reply": split, "expect": A_TEXT_EXPECT, "sdk": "same"}
    crlf_split = {"events": A_TEXT_EVENTS, "framing": "crlf", "chunk_delay": 0.02}
    crlf_split["chunks"] = cuts_inside(crlf_split, ["\r\n\r\n"])
    crlf_split["chunks"] += [crlf_split["chunks"][0] + 2]
    s["crlf_split_inside_separator"] = {"reply": crlf_split, "expect": A_TEXT_EXPECT, "sdk": "same"}
    s["comments_and_multiline_data"] = {
        "reply": {"events": [
            {"raw": ": keep-alive comment\n\n"},
            anthropic_message(),
            {"raw": "event: ping\n\n"},
            a_text_start(0),
            {"raw": 'event: content_block_delta\ndata: {"type":"content_block_delta",\n'
                    'data: "index":0,"delta":{"type":"text_delta","text":"multi"}}\n\n'},
            {"raw": 'event: content_block_delta\ndata:    {"type":"content_block_delta","index":0,'
                    '"delta":{"type":"text_delta","text":" line"}}\n\n'},
            {"raw": ": another comment\nid: 7\nretry: 100\n\n"},
            a_stop(0), a_delta(), A_END]},
        "expect": {"events": [["token", "multi"], ["token", " line"], ["usage", 12, 34, "end_turn"]]},
        "sdk": "same"}
    s["unterminated_last_block_ignored"] = {
        "reply": {"events": A_TEXT_EVENTS + [
            {"raw": 'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,'
                    '"delta":{"type":"text_delta","text":"lost"}}'}]},
        "expect": A_TEXT_EXPECT, "sdk": None}
    s["tool_use_in_three_pieces"] = {
        "reply": {"events": [anthropic_message(20), a_text_start(0), a_text(0, "Let me look."), a_stop(0),
                             a_tool_start(1, "toolu_01", "cell_run"), a_json(1, ""), a_json(1, '{"code": "1'),
                             a_json(1, '+1", "lang'), a_json(1, 'uage": "python"}'), a_stop(1),
                             a_delta("tool_use", 41), A_END]},
        "expect": {"events": [["token", "Let me look."],
                              ["tool", "toolu_01", "cell_run", {"code": "1+1", "language": "python"}],
                              ["usage", 20, 41, "tool_use"]]},
        "sdk": "same"}
    s["tool_use_without_input"] = {
        "reply": {"events": [anthropic_message(5), a_tool_start(0, "toolu_02", "glob"), a_json(0, ""), a_stop(0),
                             a_delta("tool_use", 3), A_END]},
        "expect": {"events": [["tool", "toolu_02", "glob", {}], ["usage", 5, 3, "tool_use"]]},
        "sdk": "same"}
    # The service's client refuses this one; the provider takes it as no input.
    s["tool_use_white_space_input"] = {
        "reply": {"events": [anthropic_message(5), a_tool_start(0, "toolu_03", "glob"), a_json(0, " \n "),
                             a_stop(0), a_delta("tool_use", 3), A_END]},
        "expect": {"events": [["tool", "toolu_03", "glob", {}], ["usage", 5, 3, "tool_use"]]},
        "sdk": None}
    s["error_event_overloaded"] = {
        "reply": {"events": [anthropic_message(), a_text_start(0), a_text(0, "partial"),
                             ["error", {"type": "error",
                                        "error": {"type": "overloaded_error", "message": "Overloaded"}}]]},
        "expect": {"events": [["token", "partial"]],
                   "error": ["transient", "anthropic stream: overloaded_error: Overloaded"]},
        "sdk": "throws"}
    s["error_event_invalid_request"] = {
        "reply": {"events": [anthropic_message(),
                             ["error", {"type": "error",
                                        "error": {"type": "invalid_request_error", "message": "bad input"}}],
                             A_END]},
        "expect": {"events": [], "error": ["permanent", "anthropic stream: invalid_request_error: bad input"]},
        "sdk": "throws"}
    s["ends_before_message_stop"] = {
        "reply": {"events": [anthropic_message(), a_text_start(0), a_text(0, "cut"), a_stop(0), a_delta()]},
        "expect": {"events": [["token", "cut"], ["usage", 12, 34, "end_turn"]],
                   "error": ["transient", "anthropic stream: ended before message_stop"]},
        "sdk": None}
    s["connection_dropped"] = {
        "reply": {"events": [anthropic_message(), a_text_start(0), a_text(0, "half")], "end": "drop"},
        "expect": {"events": [["token", "half"]], "error_prefix": ["transient", "stream chunk: "]},
        "sdk": "throws"}
    s["no_stop_reason_then_stop"] = {
        "reply": {"events": [anthropic_message(None), a_text_start(0), a_text(0, "x"), a_stop(0),
                             ["message_delta", {"type": "message_delta", "delta": {"stop_reason": None},
                                                "usage": {"output_tokens": 2}}], A_END]},
        "expect": {"events": [["token", "x"], ["usage", None, 2, "end_of_stream"]]},
        "sdk": None}
    s["tool_use_without_id"] = {
        "reply": {"events": [anthropic_message(), a_tool_start(0, None, "glob"), a_json(0, "{}"), a_stop(0),
                             a_delta("tool_use"), A_END]},
        "expect": {"events": [], "error": ["transient", "anthropic stream: tool_use missing id or name"]},
        "sdk": None}
    s["bad_json_and_non_utf8_blocks_skipped"] = {
        "reply": {"events": [anthropic_message(), {"raw": "data: {not json\n\n"},
                             {"raw": "data: {\"type\":\"ping\",\"x\":\"\udcff\"}\n\n"},
                             a_text_start(0), a_text(0, "ok"), a_stop(0), a_delta(), A_END]},
        "expect": {"events": [["token", "ok"], ["usage", 12, 34, "end_turn"]]},
        "sdk": None}
    err_body = '{"type":"error","error":{"type":"rate_limit_error","message":"slow down"}}'
    s["status_429"] = {"reply": {"status": 429, "body": err_body},
                       "expect": {"events": [], "error": ["transient", "HTTP 429 Too Many Requests: " + err_body]},
                       "sdk": "throws"}
    bad_key = '{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}'
    s["status_401"] = {"reply": {"status": 401, "body": bad_key},
                       "expect": {"events": [], "error": ["permanent", "HTTP 401 Unauthorized: " + bad_key]},
                       "sdk": "throws"}
    s["status_529"] = {"reply": {"status": 529, "body": "overloaded"},
                       "expect": {"events": [], "error": ["transient", "HTTP 529 <unknown status code>: overloaded"]},
                       "sdk": "throws"}
    # Used by the cancellation tests: the service goes silent after one token.
    s["hold_after_text"] = {"reply": {"events": [anthropic_message(), a_text_start(0), a_text(0, "first")],
                                      "end": "hold"},
                            "expect": {"events": [["token", "first"]], "hold": True}, "sdk": None}
    return s


# ---- OpenAI chat completions ------------------------------------------------

def o_chunk(delta=None, finish=None, usage="absent", choices=True):
    c = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-test"}
    c["choices"] = [{"index": 0, "delta": delta if delta is not None else {}, "finish_reason": finish}] \
        if choices else []
    if usage != "absent":
        c["usage"] = usage
    return {"data": c}


def o_text(text):
    return o_chunk({"content": text})


def o_tool(index, tool_id=None, name=None, arguments=None):
    call = {"index": index}
    if tool_id is not None:
        call["id"] = tool_id
        call["type"] = "function"
    fn = {}
    if name is not None:
        fn["name"] = name
    if arguments is not None:
        fn["arguments"] = arguments
    if fn:
        call["function"] = fn
    return o_chunk({"tool_calls": [call]})


O_USAGE = o_chunk(usage={"prompt_tokens": 9, "completion_tokens": 12, "total_tokens": 21}, choices=False)
O_DONE = {"data": "[DONE]"}


def _openai():
    s = {}
    s["text_with_usage"] = {
        "reply": {"events": [o_chunk({"role": "assistant", "content": ""}), o_text("Hello, "), o_text("wörld ✓"),
                             o_chunk(finish="stop"), O_USAGE, O_DONE]},
        "expect": {"events": [["token", "Hello, "], ["token", "wörld ✓"], ["usage", 9, 12, "stop"]]},
        "sdk": "same"}
    s["two_tool_calls_by_index"] = {
        "reply": {"events": [o_chunk({"role": "assistant", "content": None}),
                             o_tool(0, "call_a", "cell_run", ""), o_tool(0, arguments='{"code"'),
                             o_tool(0, arguments=': "1+1"}'), o_tool(1, "call_b", "glob", '{"pattern":'),
                             o_tool(1, arguments=' "*.py"}'), o_chunk(finish="tool_calls"), O_USAGE, O_DONE]},
        "expect": {"events": [["tool", "call_a", "cell_run", {"code": "1+1"}],
                              ["tool", "call_b", "glob", {"pattern": "*.py"}], ["usage", 9, 12, "tool_calls"]]},
        "sdk": "same"}
    s["finish_reason_without_done"] = {
        "reply": {"events": [o_chunk({"role": "assistant", "content": ""}), o_text("long"), o_chunk(finish="length"),
                             O_USAGE]},
        "expect": {"events": [["token", "long"], ["usage", 9, 12, "length"]]},
        "sdk": "same"}
    s["done_without_finish_reason"] = {
        "reply": {"events": [o_text("x"), O_DONE]},
        "expect": {"events": [["token", "x"], ["usage", None, None, "stop"]]},
        "sdk": None}
    s["usage_null_erases_counts"] = {
        "reply": {"events": [o_text("y"), o_chunk(finish="stop"), O_USAGE, o_chunk(usage=None, choices=False),
                             O_DONE]},
        "expect": {"events": [["token", "y"], ["usage", None, None, "stop"]]},
        "sdk": None}
    s["ends_with_neither_finish_nor_done"] = {
        "reply": {"events": [o_text("cut")]},
        "expect": {"events": [["token", "cut"]],
                   "error": ["transient", "openai stream: ended before a finish reason or [DONE]"]},
        "sdk": None}
    s["absurd_tool_index"] = {
        "reply": {"events": [o_tool(4294967296, "call_x", "glob", "{}"), o_chunk(finish="tool_calls"), O_DONE]},
        "expect": {"events": [], "error": ["transient", "openai stream: tool_call index 4294967296 out of range"]},
        "sdk": None}
    s["first_fragment_at_index_2"] = {
        "reply": {"events": [o_tool(2, "call_c", "glob", "{}"), o_chunk(finish="tool_calls"), O_DONE]},
        "expect": {"events": [], "error": ["transient", "openai stream: tool_call missing id or name"]},
        "sdk": None}
    s["bad_arguments"] = {
        "reply": {"events": [o_tool(0, "call_d", "glob", "{oops"), o_chunk(finish="tool_calls"), O_DONE]},
        "expect": {"events": [], "error_prefix": ["transient", "openai stream: tool_call arguments parse failed: "]},
        "sdk": None}
    s["status_429"] = {"reply": {"status": 429, "body": '{"error":{"message":"slow down"}}'},
                       "expect": {"events": [], "error": ["transient",
                                                          'HTTP 429 Too Many Requests: {"error":{"message":"slow down"}}']},
                       "sdk": "throws"}
    return s


# ---- ChatGPT responses --------------------------------------------------------

def r_event(kind, **fields):
    return [kind, dict({"type": kind}, **fields)]


def r_response(status, usage=True, **extra):
    r = {"id": "resp_1", "object": "response", "created_at": 1700000000, "model": "gpt-test", "output": [],
         "status": status}
    if usage:
        r["usage"] = {"input_tokens": 7, "output_tokens": 3, "total_tokens": 10,
                      "input_tokens_details": {"cached_tokens": 0}, "output_tokens_details": {"reasoning_tokens": 0}}
    r.update(extra)
    return r


def r_message_item(status, text=None):
    item = {"id": "msg_1", "type": "message", "role": "assistant", "status": status, "content": []}
    if text is not None:
        item["content"] = [{"type": "output_text", "text": text, "annotations": []}]
    return item


def r_fc_item(status, arguments, item_id="fc_1", call_id="call_1", name="glob"):
    return {"id": item_id, "type": "function_call", "status": status, "call_id": call_id, "name": name,
            "arguments": arguments}


def r_text_events(text_parts):
    full = "".join(text_parts)
    evs = [r_event("response.created", response=r_response("in_progress", usage=False)),
           r_event("response.output_item.added", output_index=0, item=r_message_item("in_progress")),
           r_event("response.content_part.added", item_id="msg_1", output_index=0, content_index=0,
                   part={"type": "output_text", "text": "", "annotations": []})]
    for p in text_parts:
        evs.append(r_event("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta=p))
    evs += [r_event("response.output_text.done", item_id="msg_1", output_index=0, content_index=0, text=full),
            r_event("response.content_part.done", item_id="msg_1", output_index=0, content_index=0,
                    part={"type": "output_text", "text": full, "annotations": []}),
            r_event("response.output_item.done", output_index=0, item=r_message_item("completed", full))]
    return evs


def _chatgpt():
    s = {}
    text = r_text_events(["Hello, ", "", "wörld ✓"])
    s["text_completed"] = {
        "reply": {"events": text + [r_event("response.completed", response=r_response(
            "completed", output=[r_message_item("completed", "Hello, wörld ✓")]))]},
        "expect": {"events": [["token", "Hello, "], ["token", "wörld ✓"], ["usage", 7, 3, "completed"]]},
        "sdk": "same"}
    fc_done = r_fc_item("completed", '{"pattern": "*.py"}')
    s["function_call_assembled"] = {
        "reply": {"events": [r_event("response.created", response=r_response("in_progress", usage=False)),
                             r_event("response.output_item.added", output_index=0, item=r_fc_item("in_progress", "")),
                             r_event("response.function_call_arguments.delta", item_id="fc_1", output_index=0,
                                     delta='{"pattern"'),
                             r_event("response.function_call_arguments.delta", item_id="fc_1", output_index=0,
                                     delta=': "*.py"}'),
                             r_event("response.function_call_arguments.done", item_id="fc_1", output_index=0,
                                     arguments='{"pattern": "*.py"}'),
                             r_event("response.output_item.done", output_index=0, item=fc_done),
                             r_event("response.completed", response=r_response("completed", output=[fc_done]))]},
        "expect": {"events": [["tool", "call_1", "glob", {"pattern": "*.py"}], ["usage", 7, 3, "completed"]]},
        "sdk": "same"}
    s["function_call_done_replaces_arguments"] = {
        "reply": {"events": [r_event("response.output_item.added", output_index=0, item=r_fc_item("in_progress", "")),
                             r_event("response.function_call_arguments.delta", item_id="fc_1", output_index=0,
                                     delta='{"broken'),
                             r_event("response.function_call_arguments.delta", item_id="fc_9", output_index=1,
                                     delta='ignored'),
                             r_event("response.output_item.done", output_index=0,
                                     item=r_fc_item("completed", '{"pattern": "a"}')),
                             r_event("response.output_item.done", output_index=1,
                                     item=r_fc_item("completed", '{}', item_id="fc_9", call_id="call_9")),
                             r_event("response.completed", response=r_response("completed", usage=False))]},
        "expect": {"events": [["tool", "call_1", "glob", {"pattern": "a"}], ["usage", None, None, "completed"]]},
        "sdk": None}
    s["incomplete"] = {
        "reply": {"events": r_text_events(["part"]) + [r_event("response.incomplete", response=r_response(
            "incomplete", incomplete_details={"reason": "max_output_tokens"}))]},
        "expect": {"events": [["token", "part"], ["usage", 7, 3, "incomplete"]]},
        "sdk": "same"}
    s["completed_without_status"] = {
        "reply": {"events": [r_event("response.completed", response={"id": "resp_1", "usage": {
            "input_tokens": 1, "output_tokens": 2}})]},
        "expect": {"events": [["usage", 1, 2, "completed"]]},
        "sdk": None}
    s["response_failed"] = {
        "reply": {"events": r_text_events(["so far"]) + [r_event("response.failed", response=r_response(
            "failed", error={"code": "server_error", "message": "The model failed"}))]},
        "expect": {"events": [["token", "so far"]],
                   "error": ["transient", "chatgpt stream: response.failed: The model failed"]},
        "sdk": None}
    s["error_event"] = {
        "reply": {"events": [r_event("error", code="invalid_prompt", message="prompt refused", param=None,
                                     sequence_number=1)]},
        "expect": {"events": [], "error": ["permanent", "chatgpt stream: error: prompt refused"]},
        "sdk": "throws"}
    s["ends_before_completed"] = {
        "reply": {"events": r_text_events(["cut"])},
        "expect": {"events": [["token", "cut"]],
                   "error": ["transient", "chatgpt stream: ended before response.completed"]},
        "sdk": None}
    s["missing_call_id"] = {
        "reply": {"events": [r_event("response.output_item.added", output_index=0,
                                     item=r_fc_item("in_progress", "", call_id="")),
                             r_event("response.output_item.done", output_index=0,
                                     item=r_fc_item("completed", "{}", call_id=""))]},
        "expect": {"events": [], "error": ["transient", "chatgpt stream: function_call missing call_id or name"]},
        "sdk": None}
    return s


SHAPES = {"anthropic": _anthropic(), "openai": _openai(), "chatgpt": _chatgpt()}


def copy_reply(service, name):
    return copy.deepcopy(SHAPES[service][name]["reply"])
