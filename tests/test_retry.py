"""The retrying request loop, against real loopback servers."""

from __future__ import annotations

import logging

import pytest
from raw_server import RawServer
import requests

HIDDEN = "<запуск сканирования>"


@pytest.fixture
def attempts(pc, monkeypatch):
    """Sets the number of attempts; the loop reads the constant at each call."""

    def set_attempts(count):
        monkeypatch.setattr(pc, "_REQUEST_RETRY_ATTEMPTS", count)

    return set_attempts


def agent_lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "quillon_agent" and r.levelno == level]


@pytest.fixture
def refused_url(refused_base_url):
    return f"{refused_base_url}/api/v1/git/engagement/import_archive/42"


@pytest.fixture
def faulty_server():
    """Hangs up on the first `faults` connections, then answers with a 200."""
    state = {"faults": 0}
    ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
    server = RawServer(lambda number: ok if number > state["faults"] else b"")
    state["url"] = server.url + "/x"
    state["server"] = server
    yield state
    server.close()


def respond_in_order(httpserver, *answers):
    for status, headers in answers:
        httpserver.expect_ordered_request("/x").respond_with_data("{}", status=status, headers=headers or {})


@pytest.mark.parametrize("status", [429, 500, 502, 503, 504])
def test_retryable_status_is_retried_until_success(client, httpserver, no_sleep, status):
    respond_in_order(httpserver, (status, None), (status, None), (200, None))
    resp = client._request_with_retry("GET", httpserver.url_for("/x"))
    assert resp.status_code == 200
    assert len(httpserver.log) == 3
    assert no_sleep == [10, 10]


@pytest.mark.parametrize("status", [501, 505, 404, 302, 200])
def test_other_statuses_are_returned_after_one_attempt(client, httpserver, no_sleep, status):
    httpserver.expect_request("/x").respond_with_data("", status=status, headers={"Location": "/elsewhere"})
    httpserver.expect_request("/elsewhere").respond_with_data("followed")
    resp = client._request_with_retry("GET", httpserver.url_for("/x"))
    assert resp.status_code == status
    assert [req.path for req, _ in httpserver.log] == ["/x"]
    assert no_sleep == []


def test_retryable_status_on_last_attempt_is_returned_without_pause(
    client, httpserver, no_sleep, attempts, agent_log
):
    attempts(3)
    httpserver.expect_request("/x").respond_with_data("busy", status=429)
    resp = client._request_with_retry("GET", httpserver.url_for("/x"))
    assert resp.status_code == 429
    assert len(httpserver.log) == 3
    assert no_sleep == [10, 10]
    assert agent_lines(agent_log, logging.INFO) == [
        "Ошибка платформы (429), попытка 1/3",
        "Ошибка платформы (429), попытка 2/3",
    ]
    assert agent_lines(agent_log, logging.DEBUG) == []


def test_verbose_client_logs_retry_at_debug(make_client, httpserver, no_sleep, agent_log):
    client = make_client(verbose=True)
    respond_in_order(httpserver, (503, {"Retry-After": "7"}), (200, None))
    client._request_with_retry("GET", httpserver.url_for("/x"))
    assert "[HTTP] 503 Временная ошибка. Повтор через 7с... (1/30)" in agent_lines(agent_log, logging.DEBUG)
    assert agent_lines(agent_log, logging.INFO) == []
    assert no_sleep == [7]


# "86400000" is large but sleepable: waited in full. "²" passes str.isdigit() but not int(); sleep would fail
# with OSError for "9223372036" and with OverflowError for "99999999999999999999": each falls back to 10 s.
@pytest.mark.parametrize("retry_after, pause", [("120", 120), ("0", 0), ("86400000", 86400000)] + [
    (text, 10) for text in ("Wed, 21 Oct 2015 07:28:00 GMT", "-5", "1.5", "", "12s", "²", "9223372036",
                            "99999999999999999999")])
def test_retry_after_forms(client, httpserver, no_sleep, retry_after, pause):
    respond_in_order(httpserver, (503, {"Retry-After": retry_after}), (200, None))
    assert client._request_with_retry("GET", httpserver.url_for("/x")).status_code == 200
    assert no_sleep == [pause]


@pytest.mark.parametrize("retry_after", ["²", "9223372036", "99999999999999999999"])
def test_unusable_retry_after_never_breaks_a_real_pause(pc, client, httpserver, monkeypatch, retry_after):
    monkeypatch.setattr(pc, "_REQUEST_RETRY_SLEEP_SECONDS", 0)
    respond_in_order(httpserver, (503, {"Retry-After": retry_after}), (200, None))
    assert client._request_with_retry("GET", httpserver.url_for("/x")).status_code == 200


def test_refused_connection_makes_thirty_attempts(client, refused_url, no_sleep, agent_log):
    with pytest.raises(requests.ConnectionError) as caught:
        client._request_with_retry("GET", refused_url)
    assert type(caught.value) is requests.ConnectionError
    assert str(caught.value).startswith("Ошибка сети после 30 попыток: ")
    assert "Connection refused" in str(caught.value)
    assert no_sleep == [10] * 29
    assert agent_lines(agent_log, logging.INFO) == [
        f"Ошибка подключения к платформе, попытка {n}/30" for n in range(1, 30)
    ]


def test_network_failures_then_success_on_last_attempt(client, faulty_server, no_sleep):
    faulty_server["faults"] = 29
    resp = client._request_with_retry("GET", faulty_server["url"])
    assert resp.status_code == 200
    assert faulty_server["server"].connections == 30
    assert no_sleep == [10] * 29


@pytest.mark.parametrize("log_url, shown", [
    (True, "/api/v1/git/engagement/import_archive/42"), (False, f"/api/v1/git/engagement/{HIDDEN}/42")])
def test_verbose_network_error_line(make_client, refused_url, no_sleep, attempts, agent_log, log_url, shown):
    attempts(2)
    client = make_client(verbose=True)
    with pytest.raises(requests.ConnectionError):
        client._request_with_retry("GET", refused_url, _log_url=log_url)
    (line,) = agent_lines(agent_log, logging.DEBUG)
    assert line.startswith("[HTTP] Ошибка сети: ")
    assert line.endswith(". Повтор через 10с... (1/2)")
    assert shown in line
    assert ("import_archive" in line) is log_url


def test_tls_error_leaves_at_once_and_keeps_last_curl(client, httpserver, no_sleep):
    client._last_curl = "curl previous"
    plain_http_port = httpserver.port
    with pytest.raises(requests.exceptions.SSLError):
        client._request_with_retry("GET", f"https://127.0.0.1:{plain_http_port}/x")
    assert no_sleep == []
    assert client._last_curl == "curl previous"


def test_unreadable_upload_becomes_connection_error_without_retry(client, httpserver, no_sleep):
    httpserver.expect_request("/x").respond_with_data("{}")
    calls = []
    failure = OSError("upload file vanished")

    def factory():
        calls.append(1)
        raise failure

    with pytest.raises(requests.ConnectionError) as caught:
        client._request_with_retry("POST", httpserver.url_for("/x"), _retry_request_kwargs_factory=factory)
    assert str(caught.value) == "upload file vanished"
    assert caught.value.__cause__ is failure
    assert calls == [1]
    assert httpserver.log == []


@pytest.mark.parametrize("extra, error_type", [
    ({"allow_redirects": True}, TypeError), ({"_retry_request_kwargs_factory": lambda: 1 / 0}, ZeroDivisionError)])
def test_other_failures_propagate_without_retry(client, httpserver, no_sleep, extra, error_type):
    httpserver.expect_request("/x").respond_with_data("{}")
    with pytest.raises(error_type):
        client._request_with_retry("GET", httpserver.url_for("/x"), **extra)
    assert httpserver.log == []
    assert no_sleep == []


def test_control_keywords_are_removed_and_defaults_added(pc, make_config, httpserver):
    seen = []

    class Recording(pc.PlatformClient):
        def _request_kwargs_for_attempt(self, base_kwargs, request_kwargs_factory):
            seen.append(dict(base_kwargs))
            return super()._request_kwargs_for_attempt(base_kwargs, request_kwargs_factory)

    client = Recording(make_config(timeout=4))
    httpserver.expect_request("/x", query_string="q=1").respond_with_data("{}")
    caller_kwargs = {"params": {"q": "1"}, "_log_payload": None, "_log_url": False, "_log_label": "label"}
    client._request_with_retry("GET", httpserver.url_for("/x"), **caller_kwargs)
    assert seen == [{"params": {"q": "1"}, "verify": True, "timeout": 4}]
    assert caller_kwargs == {"params": {"q": "1"}, "_log_payload": None, "_log_url": False, "_log_label": "label"}

    seen.clear()
    client._request_with_retry("GET", httpserver.url_for("/x"), params={"q": "1"}, verify=False, timeout=5)
    assert seen == [{"params": {"q": "1"}, "verify": False, "timeout": 5}]


def test_factory_rebuilds_each_attempt_over_the_stored_keywords(client, httpserver, no_sleep):
    for status in (503, 503, 200):
        httpserver.expect_ordered_request("/x", method="POST").respond_with_data("{}", status=status)
    built = []

    def factory():
        built.append(len(built) + 1)
        return {"data": f"attempt {len(built)}".encode(), "headers": {"X-Attempt": str(len(built))}}

    client._request_with_retry(
        "POST", httpserver.url_for("/x"), data=b"stored", headers={"X-Attempt": "stored"},
        _retry_request_kwargs_factory=factory,
    )
    assert built == [1, 2, 3]
    assert [(req.data, req.headers["X-Attempt"]) for req, _ in httpserver.log] == [
        (b"attempt 1", "1"), (b"attempt 2", "2"), (b"attempt 3", "3"),
    ]


@pytest.mark.parametrize("log_url", [True, False])
def test_last_curl_follows_every_response(client, httpserver, no_sleep, log_url):
    client._last_curl = "curl previous"
    httpserver.expect_request("/x").respond_with_data("{}", status=404)
    client._request_with_retry("GET", httpserver.url_for("/x"), _log_url=log_url)
    if log_url:
        assert client._last_curl.startswith("curl -X GET ")
        assert "/x" in client._last_curl
    else:
        assert client._last_curl is None


@pytest.mark.parametrize("error, message", [
    (requests.exceptions.SSLError("certificate verify failed for tok-SECRET-1234567890"),
     "Ошибка проверки TLS-сертификата."),
    (requests.exceptions.ConnectTimeout("connect timed out, token tok-SECRET-1234567890"),
     "Ошибка сети после серии попыток."),
    (requests.ConnectionError("Ошибка сети после 30 попыток: refused tok-SECRET-1234567890"),
     "Ошибка сети после серии попыток."),
])
def test_network_error(pc, client, error, message):
    client._last_curl = "curl -X GET http://h/x"
    result = client._network_error(error, "create group")
    assert isinstance(result, pc.PlatformError)
    assert (result.message, result.exit_code, result.http_status, result.context, result.curl) == (
        message, 3, 0, "create group", "curl -X GET http://h/x")
    assert result.response_body == str(error).replace("tok-SECRET-1234567890", "***")


@pytest.mark.parametrize("token", ["Secr3tZ9=\n", "tok\r\nX-Evil: 1", "tökén€", " lead", 12345])
def test_token_no_header_can_carry_is_exit_2_at_once(make_client, pc, no_sleep, httpserver, token):
    client = make_client(platform_url=httpserver.url_for("").rstrip("/"), api_token=token)
    with pytest.raises(pc.PlatformError) as caught:
        client.get("/x")
    error = caught.value
    assert error.exit_code == 2 and not no_sleep and not httpserver.log
    shown = f"{error} {error.response_body} {error.curl} {error.__cause__} {error.__context__}"
    assert str(token).strip() not in shown and repr(token) not in shown


@pytest.mark.parametrize(("platform_url", "call", "exit_code"), [
    ("127.0.0.1:9", lambda c: c.get("/x"), 2),
    ("", lambda c: c.get("/x"), 2),
    ("http://127.0.0.1:9", lambda c: c.post_json("/x", {"a": float("nan")}), 1),
])
def test_request_errors_are_not_retried(make_client, pc, no_sleep, platform_url, call, exit_code):
    with pytest.raises(pc.PlatformError) as caught:
        call(make_client(platform_url=platform_url))
    assert caught.value.exit_code == exit_code and not no_sleep
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


@pytest.mark.parametrize("verbose", [False, True])
def test_query_secrets_in_network_errors_are_masked(make_client, pc, no_sleep, refused_base_url, agent_log, verbose):
    client = make_client(platform_url=refused_base_url, api_token="tok-Net-Secret-7", verbose=verbose)
    with pytest.raises(pc.PlatformError) as caught:
        client.get_engagement_status("abc12345", group_url="https://ci-user:glpat-CredSecret9@git.example.com/b",
                                     integration_type="API")
    with pytest.raises(pc.PlatformError) as second:
        client.get("/x", params={"password": "pw-Hidden-1"})
    texts = [str(caught.value), caught.value.response_body, str(caught.value.__cause__),
             second.value.response_body, str(second.value.__cause__)]
    texts += [record.getMessage() for record in agent_log.records]
    shown = "\n".join(texts)
    assert "Max retries exceeded with url: /api/v1/engagement/abc12345?" in shown
    for secret in ("glpat-CredSecret9", "ci-user", "pw-Hidden-1", "tok-Net-Secret-7"):
        assert secret not in shown


def test_the_http_error_kept_as_context_names_the_url_masked(make_client, pc, httpserver):
    httpserver.expect_request("/x").respond_with_data("bad", status=400)
    client = make_client(platform_url=httpserver.url_for("").rstrip("/"), api_token="tok-Ctx-Secret-3")
    with pytest.raises(pc.PlatformError) as caught:
        client.get("/x", params={"name": "team-tok-Ctx-Secret-3", "password": "pw-Hidden-2"})
    context = caught.value.__context__
    assert isinstance(context, requests.HTTPError) and context.response.status_code == 400
    assert str(context).endswith("/x?name=team-%2A%2A%2A&password=%2A%2A%2A")
