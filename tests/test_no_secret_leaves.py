"""No spelling of the API token leaves the agent.

The whole command line runs in-process against the simulator, quiet and
verbose, with a fault injected, and hypothesis plants the token in every
string a user or the platform supplies: names, URLs, file names, the commit
id, answers that echo it. Nothing written to stdout or stderr, no log record
and no error text may hold the token as written, escaped or encoded."""

from __future__ import annotations

import json
import logging
import os
import re
import socket
import tempfile
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from token_strategies import tokens

from quillon_agent import cli, platform_client
from quillon_agent.simulator import Simulator, faults

PLACES = ["group", "repository", "branch", "commit", "source_url", "report_name", "engagement", "description"]
FAULTS = {
    "none": lambda token: [],
    "503": lambda token: [faults.unavailable(retry_after=0)],
    "drop": lambda token: [faults.drop()],
    "html": lambda token: [faults.respond(502, f"<!doctype html><p>proxy {token}</p>", "text/html")],
    "redirect": lambda token: [faults.redirect(f"https://u:{token}@platform.example/{token}?token={token}", 307)],
    "echo": lambda token: [faults.respond(400, {"detail": f"name {token} is taken", "token": token})],
}
WHERE = ["/api/v1/git/ci-cd/repository_group", "/api/v1/git/ci-cd/scan", "/api/v1/engagement/",
         "/api/v1/git/ci-cd/branch"]


def token_spellings(token: str) -> set[str]:
    plus_decoded = token.replace("+", " ")
    return {token, repr(token)[1:-1], json.dumps(token)[1:-1], quote(token, safe=""), quote_plus(token),
            quote_plus(plus_decoded), quote(token)} - {""}


def refused_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


def planted(token: str, places: set[str], place: str, plain: str) -> str:
    return f"{plain}-{token}" if place in places else plain


@settings(max_examples=50, deadline=None, suppress_health_check=list(HealthCheck))
@given(token=tokens, places=st.sets(st.sampled_from(PLACES)), fault=st.sampled_from(sorted(FAULTS)),
       where=st.sampled_from(WHERE), verbose=st.booleans(), refused=st.booleans())
def test_the_token_never_leaves(capsys, token, places, fault, where, verbose, refused):
    records: list[logging.LogRecord] = []
    collector = logging.Handler()
    collector.emit = records.append  # type: ignore[method-assign]
    agent_logger = logging.getLogger("quillon_agent")
    errors: list[str] = []
    original_report = cli.report_platform_error

    def report(error, mask, *, detailed):
        errors.extend(str(part) for part in (error, error.message, error.context, error.curl, error.response_body,
                                             error.__cause__, error.__context__))
        return original_report(error, mask, detailed=detailed)

    cli.report_platform_error = report
    # What the command sets up for its process: put back for the tests after this one.
    saved_retry = platform_client._REQUEST_RETRY_ATTEMPTS, platform_client._REQUEST_RETRY_SLEEP_SECONDS
    saved_logger = agent_logger.handlers[:], agent_logger.level, agent_logger.propagate
    # The simulator stands for the platform, another program: its own log is not the agent's.
    simulator_logger = logging.getLogger("quillon_agent.simulator")
    simulator_propagate, simulator_logger.propagate = simulator_logger.propagate, False
    try:
        with Simulator(token=token) as sim, tempfile.TemporaryDirectory() as work:
            sim.inject(where, FAULTS[fault](token))
            safe_token = token if re.fullmatch(r"[A-Za-z0-9._-]+", token) else "tok"
            report_name = planted(safe_token, places, "report_name", "semgrep") + ".json"
            report_path = Path(work, report_name)
            report_path.write_text('{"results": []}', encoding="utf-8")
            commit = planted(safe_token, places, "commit", "abc1234")
            source = "https://ci:" + token + "@git.example.com/team/api" if "source_url" in places else \
                "https://git.example.com/team/api"
            argv = [
                *(["--verbose"] if verbose else []),
                "run", "--group", planted(token, places, "group", "team"),
                "--repository", planted(token, places, "repository", "api"),
                "--branch", planted(token, places, "branch", "main"),
                "--commit", commit, "--source-url", source,
                "--engagement", planted(token, places, "engagement", "pipeline"),
                "--description", planted(token, places, "description", "nightly"),
                "--report", f"Semgrep JSON Report={report_path}",
                "--wait", "--interval", "0", "--max-wait", "0",
            ]
            environ = {"QUILLON_PLATFORM_URL": refused_url() if refused else sim.url, "QUILLON_API_TOKEN": token,
                       "QUILLON_RETRY_ATTEMPTS": "2", "QUILLON_RETRY_PAUSE": "0", "QUILLON_NO_PROGRESS": "1"}
            agent_logger.addHandler(collector)
            try:
                cli.main(argv, environ=environ, cwd=work)
            finally:
                agent_logger.removeHandler(collector)
    finally:
        cli.report_platform_error = original_report
        platform_client._REQUEST_RETRY_ATTEMPTS, platform_client._REQUEST_RETRY_SLEEP_SECONDS = saved_retry
        agent_logger.handlers[:], agent_logger.level, agent_logger.propagate = saved_logger
        simulator_logger.propagate = simulator_propagate
    captured = capsys.readouterr()
    agent_records = [record for record in records if not record.name.startswith("quillon_agent.simulator")]
    shown = "\n".join([captured.out, captured.err, *errors, *(record.getMessage() for record in agent_records)])
    for spelling in token_spellings(token):
        assert spelling not in shown, (spelling, shown)
