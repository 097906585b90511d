#!/usr/bin/env bash
# Fills the server kit's configurations for one site: writes into OUT_DIR apache.conf,
# nginx.conf, php-fpm.conf, varnish.vcl and squid.conf with every name between @ signs replaced, ready to run
# or to copy from (each file's head says what to keep in a server's own set-up).
#
#   server/configure-site.sh [options] SITE_DIR OUT_DIR
#
# SITE_DIR is the site's folder as tools/release/publish-release.sh lays it out (public/ the document
# root, versoes.txt beside it). Options:
#   --listen ADDR:PORT    where Apache and nginx listen (default 80)
#   --user USER           the user the origin's workers run as: Apache's children, nginx's
#   --group GROUP         workers and the PHP-FPM pool (default www-data:www-data)
#   --run DIR             the origin's pid, logs and temporary files (default OUT_DIR/run)
#   --php-fpm SOCKET      PHP-FPM's socket for nginx (default /run/php/vesk-fpm.sock)
#   --origin HOST:PORT    the origin Varnish and Squid stand in front of (default 127.0.0.1:8080)
#   --edge-listen ADDR:PORT  where Squid listens (default 80; Varnish takes it on its command line)
#   --host NAME           the update host's name (default updates.example)
#   --apache-modules DIR  Apache's modules (default /usr/lib/apache2/modules; mod_php found there)
#   --nginx-conf-dir DIR  the folder of nginx's fastcgi_params (default /etc/nginx)
# Exit status 0 once every file is written; 2 on a usage error, nothing written.
set -euo pipefail

KIT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {  # exit status
  sed -n '/^#   server/,/^# Exit/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit "${1:-2}"
}

listen=80 user=www-data group=www-data run="" php_fpm=/run/php/vesk-fpm.sock
origin=127.0.0.1:8080 edge_listen=80 host=updates.example
modules=/usr/lib/apache2/modules nginx_conf_dir=/etc/nginx
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) listen=${2:?}; shift 2 ;;
    --user) user=${2:?}; shift 2 ;;
    --group) group=${2:?}; shift 2 ;;
    --run) run=${2:?}; shift 2 ;;
    --php-fpm) php_fpm=${2:?}; shift 2 ;;
    --origin) origin=${2:?}; shift 2 ;;
    --edge-listen) edge_listen=${2:?}; shift 2 ;;
    --host) host=${2:?}; shift 2 ;;
    --apache-modules) modules=${2:?}; shift 2 ;;
    --nginx-conf-dir) nginx_conf_dir=${2:?}; shift 2 ;;
    --help | -h) usage 0 ;;
    --*) echo "configure-site.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
site=$1 out=$2
# The values go into the files as they are: refuse what would break a line or a quoted string.
for value in "$site" "$out" "$listen" "$user" "$group" "$run" "$php_fpm" "$origin" "$edge_listen" "$host" \
             "$modules" "$nginx_conf_dir"; do
  case "$value" in
    *[[:space:]\"\;@\\]*) printf "configure-site.sh: '%s' has a space, a quote, ';', '@' or a backslash\n" "$value" >&2; exit 2 ;;
  esac
done
case "$origin" in
  *:*) origin_host=${origin%:*} origin_port=${origin##*:} ;;
  *) echo "configure-site.sh: --origin takes HOST:PORT, not '$origin'" >&2; exit 2 ;;
esac
site=$(cd "$site" 2>/dev/null && pwd) || { echo "configure-site.sh: no site folder $1" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
run=${run:-$out/run}
php_module=$(find "$modules" -maxdepth 1 -name 'libphp*.so' 2>/dev/null | sort | tail -n 1)
php_module=${php_module:-$modules/libphp8.2.so}

fill() {  # template output: the kit's file with each name between @ signs replaced
  local text name value
  text=$(<"$KIT/$1")
  for name in ROOT SITE LISTEN USER GROUP PHP_FPM MODULES PHP_MODULE NGINX_CONF_DIR ORIGIN_HOST ORIGIN_PORT \
              EDGE_LISTEN SITE_NAME; do
    case $name in
      ROOT) value=$run ;; SITE) value=$site ;; LISTEN) value=$listen ;; USER) value=$user ;;
      GROUP) value=$group ;; PHP_FPM) value=$php_fpm ;; MODULES) value=$modules ;;
      PHP_MODULE) value=$php_module ;; NGINX_CONF_DIR) value=$nginx_conf_dir ;;
      ORIGIN_HOST) value=$origin_host ;; ORIGIN_PORT) value=$origin_port ;; SITE_NAME) value=$host ;;
      EDGE_LISTEN) value=$edge_listen ;;
    esac
    text=${text//@$name@/$value}
  done
  printf '%s\n' "$text" >"$out/$2.tmp"
  mv "$out/$2.tmp" "$out/$2"
}

mkdir -p "$run"
fill apache.conf apache.conf
fill nginx.conf nginx.conf
fill php-fpm.conf php-fpm.conf
fill varnish.vcl varnish.vcl
fill squid.conf squid.conf
echo "configured $site in $out"
