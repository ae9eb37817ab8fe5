"""Masking of the API token, sensitive keys and URL credentials."""

from __future__ import annotations

import collections
import re
import subprocess
import sys
import textwrap
from urllib.parse import quote, quote_plus

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from token_strategies import tokens

HEX_TOKEN = "3f9a0c1d2e4b5a69"


@pytest.fixture
def hex_client(make_client):
    return make_client(api_token=HEX_TOKEN)


@pytest.mark.parametrize(
    ("key", "sensitive"),
    [("Authorization", True), ("X-API-KEY", True), ("monkey", True), ("Client-Secret", True), ("TOKENS", True),
     ("name", False), ("auth", False), (5, False), (None, False)],
)
def test_sensitive_key(client, key, sensitive):
    assert client._is_sensitive_payload_key(key) is sensitive


def test_sensitive_markers_are_read_at_each_call(client, pc, monkeypatch):
    monkeypatch.setattr(pc, "_SENSITIVE_PAYLOAD_KEYS", ("name",))
    assert client._is_sensitive_payload_key("Username") is True
    assert client._is_sensitive_payload_key("password") is False


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ({"Authorization": {"nested": 1}, "name": "n"}, {"Authorization": "***", "name": "n"}),
        ({"monkey": "banana"}, {"monkey": "***"}),
        ({"tokens": ["a", "b"]}, {"tokens": "***"}),
        ({"items": [{"password": "p", "a": 1}, {"b": None}]}, {"items": [{"password": "***", "a": 1}, {"b": None}]}),
        ({1: "a"}, {"1": "a"}),
        ({1: "a", "1": "b"}, {"1": "b"}),
        (collections.OrderedDict(a=("x", 2)), {"a": ["x", 2]}),
        (("a", 2), ["a", 2]),
        (b"\xff\xfe", "<2 bytes>"),
        (b"abc", "abc"),
        (b"see https://u:p@h/x", "see https://***@h/x"),
        ("see https://u:p@h/x", "see https://u:p@h/x"),  # one URL as a whole: no scheme, all path
        ("HTTPS://u:p@h/x", "https://***@h/x"),
        ("plain words", "plain words"),
        (bytearray(b"x"), "bytearray(b'x')"),
        ({1}, "{1}"),
        ("password", "password"),  # a top-level value is never tested as a key
        (None, None), (0, 0), (2.5, 2.5), (True, True),
    ],
)
def test_value_kinds(client, value, expected):
    result = client._sanitize_payload_for_log(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    ("token", "text", "expected"),
    [
        (HEX_TOKEN, f"a{HEX_TOKEN}b {HEX_TOKEN}", "a***b ***"),
        (HEX_TOKEN, HEX_TOKEN.upper(), HEX_TOKEN.upper()),
        ("", "anything", "anything"),
        (None, "anything", "anything"),
    ],
)
def test_mask_token_only(make_client, token, text, expected):
    assert make_client(api_token=token)._mask_token_only(text) == expected


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("https://user:pw@host:443/p?token=abc&x=1#f", "https://***@host:443/p?token=%2A%2A%2A&x=1#f"),
        ("https://a@b:c@host/", "https://***@host/"),
        ("https://host/p?q=a%20b&flag", "https://host/p?q=a+b&flag="),
        ("https://host/p?", "https://host/p"),
        ("https://host/p#", "https://host/p"),
        (
            "https://host/p?next=https%3A%2F%2Fu%3Ap%40inner%2Fx%3Fsecret%3D1",
            "https://host/p?next=https%3A%2F%2F%2A%2A%2A%40inner%2Fx%3Fsecret%3D%252A%252A%252A",
        ),
        (f"https://host/{HEX_TOKEN}/x?k={HEX_TOKEN}#{HEX_TOKEN}", "https://host/***/x?k=%2A%2A%2A#***"),
        (f"https://[::1/{HEX_TOKEN}?token=x", "https://[::1/***?token=x"),
    ],
)
def test_sanitize_url(hex_client, url, expected):
    assert hex_client._sanitize_url_for_log(url) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("call https://u:p@h/x?password=1 now", "call https://***@h/x?password=%2A%2A%2A now"),
        ("(https://u:p@h/a), done", "(https://***@h/a), done"),
        ("x=https://h/?api_key=1,y", "x=https://h/?api_key=%2A%2A%2A"),  # ",y" is part of the value
        ('url="https://u:p@h/x" <http://a:b@g>', 'url="https://***@h/x" <http://***@g>'),
        (f"HTTPS://u:p@h/ {HEX_TOKEN}", "HTTPS://u:p@h/ ***"),
        ("ftp://u:p@h/ and ://x", "ftp://u:p@h/ and ://x"),
        (f"https://h/?q={HEX_TOKEN}", "https://h/?q=%2A%2A%2A"),
    ],
)
def test_sanitize_text(hex_client, text, expected):
    assert hex_client._sanitize_text_for_log(text) == expected


def test_url_pattern_is_read_at_each_call(hex_client, pc, monkeypatch):
    monkeypatch.setattr(pc, "_URL_IN_TEXT_RE", re.compile(r"ftp://\S+"))
    assert hex_client._sanitize_text_for_log("ftp://u:p@h/ https://u:p@h/") == "ftp://***@h/ https://u:p@h/"


def test_methods_call_each_other_through_self(hex_client):
    seen = []
    hex_client._sanitize_url_for_log = lambda url: seen.append(url) or "<url>"
    assert hex_client._sanitize_text_for_log("a https://h/x b") == "a <url> b"
    assert hex_client._sanitize_payload_for_log({"u": "https://h/y"}) == {"u": "<url>"}
    assert seen == ["https://h/x", "https://h/y"]


# The token slips through the plain algorithm in these places; each is masked.
B64_PLUS = "AbC+dEf+GhI1"
B64_SLASH = "Zm9v/YmFy+cXV4"


@pytest.mark.parametrize(
    ("token", "method", "value", "expected"),
    [
        # used as a query key, as is and percent-encoded
        (HEX_TOKEN, "_sanitize_url_for_log", f"https://h/?{HEX_TOKEN}=1", "https://h/?%2A%2A%2A=1"),
        (B64_SLASH, "_sanitize_url_for_log", f"https://h/?{quote_plus(B64_SLASH)}=1", "https://h/?%2A%2A%2A=1"),
        # "+" decoded to a space and re-encoded back
        (B64_PLUS, "_sanitize_url_for_log", f"https://h/?q={B64_PLUS}", "https://h/?q=***"),
        (B64_PLUS, "_sanitize_url_for_log", "https://h/?q=AbC%20dEf%20GhI1", "https://h/?q=***"),
        (B64_SLASH, "_sanitize_url_for_log", f"https://h/?{B64_SLASH}", "https://h/?***="),
        (B64_PLUS, "_sanitize_query_string_for_log", "q=AbC%20dEf%20GhI1&x=1", "q=***&x=1"),
        # host name, and a token straddling host and path
        (HEX_TOKEN, "_sanitize_url_for_log", f"https://{HEX_TOKEN}.example/x", "https://***.example/x"),
        (B64_SLASH, "_sanitize_url_for_log", f"https://{B64_SLASH}/x", "https://***/x"),
        # ... after the user information is gone: what the path brings along stays
        (B64_SLASH, "_sanitize_url_for_log", f"http://user:pass@h{B64_SLASH}user:pass@x", "http://***@h***user:pass@x"),
        (HEX_TOKEN, "_sanitize_text_for_log", f"https://h/?{quote(HEX_TOKEN, safe='')}=1", "https://h/?%2A%2A%2A=1"),
        # keys and repr() of payloads
        (HEX_TOKEN, "_sanitize_payload_for_log", {f"id-{HEX_TOKEN}": 1}, {"id-***": 1}),
        (HEX_TOKEN, "_sanitize_payload_for_log", [{HEX_TOKEN}, bytearray(HEX_TOKEN.encode())], ["{'***'}", "bytearray(b'***')"]),
    ],
)
def test_token_leaks_are_closed(make_client, token, method, value, expected):
    assert getattr(make_client(api_token=token), method)(value) == expected


def test_deep_nesting_raises_recursion_error():
    # In a fresh process (the first error raised at the depth limit), and with
    # the limit raised beyond what the C stack holds.
    code = textwrap.dedent(
        """
        import sys
        from types import SimpleNamespace
        from quillon_agent import platform_client as pc
        client = pc.PlatformClient(SimpleNamespace(platform_url="http://h", api_token="t", insecure=False,
                                                   ca_bundle=None, timeout=1, verbose=False))
        lists, mixed = 1, 1
        for i in range(100_000):
            lists, mixed = [lists], ([mixed] if i % 2 else {"k": mixed})
        for value, limit in ((lists, sys.getrecursionlimit()), (mixed, 10**6)):
            sys.setrecursionlimit(limit)
            try:
                client._sanitize_payload_for_log(value)
            except RecursionError:
                print("RecursionError")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout.split()) == (0, ["RecursionError"] * 2), result.stderr


# --- the token never shows -------------------------------------------------

_filler = st.text(st.characters(max_codepoint=0x7F, blacklist_categories=("Cs",)), max_size=8)


def _forms(token):
    return st.sampled_from([token, quote(token, safe=""), quote_plus(token), token.replace("+", " ")])


def _with_token(token, forms=False):
    inner = _forms(token) if forms else st.just(token)
    return st.lists(st.one_of(_filler, st.tuples(_filler, inner).map("".join)), max_size=3).map("".join)


@st.composite
def _url(draw, token):
    userinfo = draw(st.sampled_from(["", "u:p@", f"{token}@", f"u:{token}@", f"a@{token}@"]))
    host = draw(st.sampled_from(["h.example", f"{token}.example", f"h:{token}"]))
    items = draw(st.lists(st.tuples(_with_token(token, True), _with_token(token, True)), max_size=3))
    query = "&".join(f"{k}={v}" for k, v in items)
    path, fragment = draw(_with_token(token)), draw(_with_token(token))
    return f"{draw(st.sampled_from(['http', 'https', 'ftp']))}://{userinfo}{host}/{path}?{query}#{fragment}"


def _payload(token):
    text = st.one_of(_with_token(token), _url(token))
    leaves = st.one_of(
        text, text.map(str.encode), st.binary(max_size=6), st.integers(), st.floats(), st.none(), st.booleans(),
        st.frozensets(text, max_size=2), text.map(lambda s: bytearray(s.encode())),
    )
    keys = st.one_of(text, st.integers(), st.sampled_from(["name", "password"]))
    return st.recursive(
        leaves,
        lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
                                st.dictionaries(keys, inner, max_size=3)),
        max_leaves=12,
    )


property_settings = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@property_settings
@given(data=st.data(), token=tokens)
def test_token_never_in_sanitised_url_or_text(make_client, data, token):
    client = make_client(api_token=token)
    url = data.draw(_url(token))
    text = " ".join(data.draw(st.lists(st.one_of(_with_token(token, True), _url(token)), max_size=3)))
    assert token not in client._sanitize_url_for_log(url)
    assert token not in client._sanitize_text_for_log(f"{text} {url}")


@property_settings
@given(data=st.data(), token=tokens)
def test_token_never_in_sanitised_payload(make_client, data, token):
    client = make_client(api_token=token)
    assert token not in repr(client._sanitize_payload_for_log(data.draw(_payload(token))))


@property_settings
@given(data=st.data(), token=tokens)
def test_no_form_of_token_in_sanitised_query(make_client, data, token):
    # Keys and values decoded from any encoding of the token are masked before re-encoding.
    client = make_client(api_token=token)
    items = data.draw(st.lists(st.tuples(st.one_of(_filler, _forms(token)), st.one_of(_filler, _forms(token))), min_size=1, max_size=3))
    result = client._sanitize_query_string_for_log("&".join(f"{k}={v}" for k, v in items))
    assert [form for form in (token, quote(token, safe=""), quote_plus(token)) if form in result] == []


@pytest.mark.parametrize("url, shown", [
    # Found by fuzzing: user information repeated after the authority is not
    # user information; only the authority's is replaced.
    ("http://user:pass@host/p#user:pass@x", "http://***@host/p#user:pass@x"),
    ("http://user:pass@?q=1#user:pass@", "http://***@?q=1#user:pass@"),
    ("http://user:pass@user:passW&", "http://***@user:passW&"),
])
def test_only_the_authority_loses_user_information(client, url, shown):
    assert client._sanitize_url_for_log(url) == shown
