"""The server behaviours that break an update, each defined once, for every test that serves
one. Each returns a fresh Response (a stream counts what it sent, so it is not shared)."""

from .server import Response, chunks, head, trickle

OCTET = ("Content-Type", "application/octet-stream")


def not_found(body="not found", html=False):
    """Status 404, as a server without the file answers."""
    return Response(404, body, headers=[("Content-Type", "text/html")] if html else None)


def error_page_with_200():
    """An HTML error page served with status 200, as some servers answer a failure."""
    return Response(200, "<html><head><title>Erro</title></head><body><h1>500 Erro interno</h1></body></html>",
                    headers=[("Content-Type", "text/html")])


def never_answered(seconds=60):
    """The request is read and nothing is sent for `seconds`."""
    return Response(silent=seconds)


def reset(delay=0.0):
    """The connection reset after `delay` seconds, without a byte of answer."""
    return Response(reset=True, delay=delay)


def refused_after(answer):
    """`answer` (e.g. the version), then every later connection is refused."""
    answer.stop_listening = True
    return answer


def cut_mid_body(data, upto):
    """The whole head, `upto` bytes of `data`, then an abortive close."""
    return Response(200, data, cut_after=upto)


def reset_mid_body(data, upto):
    """Content-Length of `data`, `upto` bytes of it, then a reset."""
    return Response(raw=head("HTTP/1.1 200 OK", OCTET, ("Content-Length", len(data))) + data[:upto], reset=True)


def shorter_than_its_length(data, upto):
    """Content-Length of `data`, `upto` bytes of it, then an orderly close."""
    return Response(raw=head("HTTP/1.1 200 OK", OCTET, ("Content-Length", len(data)), ("Connection", "close"))
                    + data[:upto])


def chunked_cut_short(data, upto):
    """`upto` bytes of `data` in 64 KiB chunks, closed before the last chunk."""
    return Response(raw=head("HTTP/1.1 200 OK", OCTET, ("Transfer-Encoding", "chunked"), ("Connection", "close"))
                    + chunks(data[:upto], 65536))


def longer_than(data, extra, announce_length):
    """`data` and then `extra` zero bytes, 64 KiB every 20 ms; with a Content-Length of the
    whole when `announce_length`, else ended by closing. On loopback at full speed the whole
    body is in before the client's first progress report, so there would be no stop to see."""
    headers = [OCTET, ("Connection", "close")]
    if announce_length:
        headers.append(("Content-Length", len(data) + extra))
    return Response(stream=([head("HTTP/1.1 200 OK", *headers)] +
                            [data[i:i + 65536] for i in range(0, len(data), 65536)] +
                            [b"\0" * 65536] * (extra // 65536), 0.02))


def endless_header_line(mib=64):
    """Header bytes without a line break, `mib` MiB of them at full speed."""
    return Response(stream=([b"HTTP/1.1 200 OK\r\nX-Filler: "] + [b"a" * 65536] * (mib * 16), 0.0))


def headers_past(count=2000):
    """`count` headers of 40 bytes each (each line short, 80 KB in all for 2000), then a version."""
    return Response(raw=head("HTTP/1.1 200 OK", *[("X-Filler-%04d" % i, "f" * 26) for i in range(count)]) + b"2.2.0")


def interim_responses(count=9):
    """`count` "100 Continue" answers before the version."""
    return Response(raw=b"HTTP/1.1 100 Continue\r\n\r\n" * count +
                    head("HTTP/1.1 200 OK", ("Content-Length", 5)) + b"2.2.0")


def trickled_version(pause=2.0):
    """A good version answer one byte every `pause` seconds: each byte well inside a read
    limit, the whole far past a request's."""
    return Response(stream=trickle(head("HTTP/1.1 200 OK", ("Content-Type", "text/html"), ("Content-Length", 5))
                                   + b"2.2.0", pause))


def held_after(data, upto, hold=150.0):
    """The head with the full Content-Length, `upto` bytes of `data`, then the connection
    held open without another byte for `hold` seconds."""
    return Response(stream=([head("HTTP/1.1 200 OK", OCTET,
                                  ("Content-Length", len(data))) + data[:upto], b""], hold))


def trickled_after(data, upto, pause=5.0, count=40):
    """The same, then one byte of the rest every `pause` seconds (`count` of them at most)."""
    return Response(stream=([head("HTTP/1.1 200 OK", OCTET,
                                  ("Content-Length", len(data))) + data[:upto]]
                            + [data[i:i + 1] for i in range(upto, upto + count)], pause))
