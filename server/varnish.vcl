vcl 4.1;
# Varnish 7.1 (Debian's) in front of the kit's Apache or nginx, @ORIGIN_HOST@:@ORIGIN_PORT@
# (server/configure-site.sh fills them; the test suite does the same). Started as, for instance,
#   varnishd -a :80 -f /etc/varnish/vesk.vcl -s malloc,1G
# the storage well above a few releases (each executable is kept under its own name for a year).
#
# What it does with each name:
# - the statement and the fixed name (Cache-Control: no-cache): kept, but asked again of the
#   origin once they are a second old, with the origin's ETag and Last-Modified, so the origin
#   answers a 304 and a new release is seen within the second. A TTL of zero would not do: such
#   an object is never used to revalidate, every request fetches the whole file again.
# - sha256/ and delta/ (public, max-age=31536000, immutable): kept as the origin says; many
#   clients asking at once wait for the one fetch from the origin.
# - the version service (public, max-age=30): kept as the origin says.
# - errors: a few seconds at the most, so a name published a moment later is seen.
# Clients' own Cache-Control: no-cache (the updater sends it) does not bypass the cache, as
# Varnish does by default: what the origin says decides.

backend origin {
    .host = "@ORIGIN_HOST@";
    .port = "@ORIGIN_PORT@";
    .connect_timeout = 5s;
    .first_byte_timeout = 30s;
    .between_bytes_timeout = 30s;
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    # Nothing on this site depends on a cookie or on credentials.
    unset req.http.Cookie;
    unset req.http.Authorization;
    return (hash);
}

sub vcl_backend_response {
    if (beresp.status >= 500) {
        # Not kept; the next request asks the origin again.
        set beresp.ttl = 1s;
        set beresp.grace = 0s;
        set beresp.uncacheable = true;
        return (deliver);
    }
    if (beresp.status >= 400) {
        set beresp.ttl = 5s;
        set beresp.grace = 0s;
        set beresp.keep = 0s;
        return (deliver);
    }
    if (bereq.url ~ "^/atualizacoes/corvexa_vesk\.exe(\.sig)?$") {
        # Revalidated, not fetched again: a tiny TTL, no grace (a stale statement is never
        # handed out while the new one is asked for), a long keep for the conditional request.
        set beresp.ttl = 1s;
        set beresp.grace = 0s;
        set beresp.keep = 7d;
        return (deliver);
    }
    if (bereq.url ~ "^/atualizacoes/(sha256|delta)/") {
        # Immutable: the origin's max-age; a long keep lets it be revalidated, not refetched.
        set beresp.grace = 1h;
        set beresp.keep = 7d;
        return (deliver);
    }
    if (bereq.url ~ "^/services/") {
        # The origin's max-age (30 s); nothing stale once it has passed.
        set beresp.grace = 0s;
        return (deliver);
    }
    # Anything else: Varnish's own rules.
}
