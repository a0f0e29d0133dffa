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


SHAPES = {"anthropic": _anthropic()}


def copy_reply(service, name):
    return copy.deepcopy(SHAPES[service][name]["reply"])
