"""Redaction and log rendering against the JSON work any rendering pays:
_format_payload_for_log against json.dumps of the same value,
_sanitize_body_string_for_log against json.dumps(json.loads(body)), and the
debug curl command of a typical JSON POST in µs per call."""

from __future__ import annotations

import json
import time

import requests

from quillon_agent import platform_client
from quillon_agent.config import Config

from report import Comparison, NotMeasured, median

TOKEN = "tok-bench-0123456789abcdef"
LEAVES_PER_FINDING = 10


def finding(i: int) -> dict:
    """One scanner finding: ten leaves of the kinds a log line meets, nested
    two levels deep, with URLs carrying credentials, a sensitive query value,
    the API token inside a text, and a value under a sensitive key."""
    return {
        "id": i,                                                    # number
        "rule": f"python.lang.security.audit.eval-{i % 97}",        # plain text
        "confidence": 0.5 + (i % 50) / 100,                         # number
        "location": {
            "path": f"src/service_{i % 40}/handlers/view_{i}.py",   # plain text
            "line": i % 500,                                        # number
            "fixed": i % 3 == 0,                                    # bool
        },
        "message": f"eval() on request data; build log {TOKEN} at line {i % 500}",  # token in text
        "references": [
            f"https://cwe.mitre.org/data/definitions/{i % 900}.html",                 # URL
            f"https://ci:pw{i}@git.example.com/backend/api/-/blob/main/x.py?private_token=t{i}&ref=main",  # URL
        ],
        "api_key": f"sk-{i:08d}",                                   # sensitive key
    }


def leaf_count(value) -> int:
    if isinstance(value, dict):
        return sum(leaf_count(v) for v in value.values())
    if isinstance(value, list):
        return sum(leaf_count(v) for v in value)
    return 1


def nested_payload(leaves: int = 100_000) -> dict:
    return {"findings": [finding(i) for i in range(leaves // LEAVES_PER_FINDING)]}


def json_body(size: int = 5_000_000) -> str:
    findings, total, i = [], 0, 0
    while total < size:
        item = finding(i)
        findings.append(item)
        total += len(json.dumps(item)) + 2
        i += 1
    return json.dumps({"count": len(findings), "results": findings})


def _interleaved(ours, theirs, rounds: int) -> tuple[float, float]:
    """Median seconds of each side over alternating rounds."""
    a, b = [], []
    for r in range(rounds):
        pair = ((ours, a), (theirs, b)) if r % 2 == 0 else ((theirs, b), (ours, a))
        for call, samples in pair:
            start = time.perf_counter()
            call()
            samples.append(time.perf_counter() - start)
    return median(a), median(b)


def _curl_us_per_call(client, request, calls: int, rounds: int) -> float:
    per_call = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            client._curl_command(request)
        per_call.append((time.perf_counter() - start) / calls)
    return median(per_call) * 1e6


def run(scale: float = 1.0) -> list:
    rounds = max(3, int(9 * scale))
    client = platform_client.PlatformClient(
        Config(platform_url="https://platform.example.com", api_token=TOKEN, timeout=30.0))
    results = []

    payload = nested_payload()
    assert leaf_count(payload) == 100_000
    body = json_body()
    print(f"# redaction: payload of {leaf_count(payload)} leaves ({len(json.dumps(payload)) / 1e6:.1f} MB as JSON); "
          f"body of {len(body) / 1e6:.1f} MB; {rounds} alternating rounds, medians", flush=True)

    cases = [
        ("format_payload 100k leaves", 8.0, lambda: client._format_payload_for_log(payload),
         lambda: json.dumps(payload, ensure_ascii=False), "json.dumps"),
        ("sanitize_body 5 MB JSON", 4.0, lambda: client._sanitize_body_string_for_log(body),
         lambda: json.dumps(json.loads(body)), "dumps(loads)"),
    ]
    for name, goal, ours, theirs, theirs_label in cases:
        try:
            rendered = ours()
        except NotImplementedError as error:
            results.append(NotMeasured(name, str(error)))
            print(results[-1].line(), flush=True)
            continue
        if not isinstance(rendered, str) or TOKEN in rendered or len(rendered) > 2014:
            results.append(NotMeasured(name, "the rendering is not a masked, capped text"))
            print(results[-1].line(), flush=True)
            continue
        a, b = _interleaved(ours, theirs, rounds)
        results.append(Comparison(name, "time", a * 1e3, b * 1e3, "ms", f"ratio <= {goal:.1f}", a / b <= goal,
                                  theirs_label=theirs_label))
        print(results[-1].line(), flush=True)

    session = requests.Session()
    session.headers.update({"Authorization": TOKEN, "Accept": "application/json"})
    request = session.prepare_request(requests.Request(
        "POST", "https://platform.example.com" + platform_client.Endpoints.ENGAGEMENT_STATUS,
        json={"engagement_name": "pipeline-4711", "branch_name": "main", "repository_id": 17,
              "engagement_status": "finished"}))
    try:
        command = client._curl_command(request)
    except NotImplementedError as error:
        results.append(NotMeasured("curl_command JSON POST", str(error)))
    else:
        if TOKEN in command or not command.startswith("curl -X POST "):
            results.append(NotMeasured("curl_command JSON POST", f"unexpected command {command!r}"))
        else:
            us = _curl_us_per_call(client, request, calls=max(200, int(2000 * scale)), rounds=rounds)
            results.append(Comparison("curl_command JSON POST", "time/call", us, None, "µs",
                                      "reported only", None))
    print(results[-1].line(), flush=True)
    return results
