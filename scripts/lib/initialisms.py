"""The initialism rule of the naming convention: an initialism keeps its capitals inside a name
(sourceIP, nodeMAC, apiURL, UDPCotSink, JSONWriter) and is all lower case only where it begins a
lowerCamel name (ipText, jsonBody). CoT and TAK are words here (CotBridge, decodeTakMessage).
clang-tidy cannot see this, so scripts/lint-names runs it over the code and comments of every
tracked C++ file; text inside string literals (JSON keys, log lines) is what the system says
and keeps its own spelling."""
import re

INITIALISMS = ["Https", "Http", "Html", "Json", "Mdns", "Dtls", "Tls", "Rtsp", "Rtcp", "Rtp", "Ssrc", "Sdp",
               "Ice", "Whep", "Whip", "Ivf", "Udp", "Tcp", "Rpc", "Xml", "Csv", "Ttl", "Gcm", "Gps", "Url",
               "Uri", "Api", "Mac", "Arp", "Ip", "Id", "Ws", "Tq", "Nat", "Pmp", "Utf", "Uci", "Dns", "Ogm",
               "Cpu", "Rss", "Sd", "Ui", "Mtx"]
# Third-party names the code must spell as their library does.
ALLOWED = set()
# A word-cased initialism at a camel-case boundary: after the start, a lower-case letter, a digit
# or an underscore, and before the end, a capital, a digit or an underscore.
WORD = re.compile(r"(?:(?<=[a-z0-9_])|^)(" + "|".join(INITIALISMS) + r")(?=[A-Z0-9_]|$)")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
RAW = re.compile(r'R"([^(\s]*)\(')


def segments(text):
    """Splits C++ text into (kind, piece), kind 'code', 'comment' or 'string' (literals of both
    quotes, raw strings included)."""
    i, n, start = 0, len(text), 0
    while i < n:
        c = text[i]
        if text.startswith("//", i) or text.startswith("/*", i):
            if text[i + 1] == "/":
                j = text.find("\n", i)
                j = n if j < 0 else j
            else:
                j = text.find("*/", i + 2)
                j = n if j < 0 else j + 2
            yield "code", text[start:i]
            yield "comment", text[i:j]
            i = start = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                          or text[i - 1] in "8LU"):
            m = RAW.match(text, i)
            if not m:
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, m.end())
            j = n if j < 0 else j + len(end)
            yield "code", text[start:i]
            yield "string", text[i:j]
            i = start = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and text[i - 1] not in "uUL8":
                i += 1  # a digit separator: 1'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            yield "code", text[start:i]
            yield "string", text[i:j]
            i = start = j
        else:
            i += 1
    yield "code", text[start:]


def respelled(name):
    """The name with every word-cased initialism in capitals (itself when it keeps the rule)."""
    return name if name in ALLOWED else WORD.sub(lambda m: m.group(1).upper(), name)


def findings(paths):
    """(path, line, name, respelled) for every identifier in code off the rule."""
    out = []
    for path in paths:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        line = 1
        for kind, piece in segments(text):
            if kind == "code":
                for m in IDENT.finditer(piece):
                    new = respelled(m.group(0))
                    if new != m.group(0):
                        out.append((path, line + piece.count("\n", 0, m.start()), m.group(0), new))
            line += piece.count("\n")
    return out
