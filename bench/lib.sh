# Shared pieces of the benchmark scripts: the loopback upstream, the four
# proxies under test, CPU pinning and clean-up. Sourced, not run.
#
# Every process started here is recorded in BENCH_PIDS and stopped by
# bench_cleanup, which the caller installs as its EXIT trap.
#
# The proxy functions (the *_proxy_start and bramblecot_start functions,
# proxy_ready, proxy_stop) work on one proxy at a time: it listens on
# PROXY_HTTP_PORT and PROXY_HTTPS_PORT, its process is PROXY_PID, and each
# kind of proxy keeps its files in a directory of its own under $WORK, so
# the four kinds can run side by side when the caller sets those globals
# for each one before calling.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BRAMBLECOTD=${BRAMBLECOTD:-$REPO_DIR/build/daemon/bramblecotd}
# The same host built with the event-loop shortcuts off (make build-off).
BRAMBLECOTD_OFF=${BRAMBLECOTD_OFF:-$REPO_DIR/build-off/daemon/bramblecotd}
BENCH_HOST=bench.test
BENCH_PIDS=()
ECHO_MODULE=/usr/lib/nginx/modules/ngx_http_echo_module.so

bench_log() { echo "bench: $*" >&2; }

# Installs the Debian packages named on the command line that are missing.
bench_install() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  bench_log "installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Makes the work directory (readable by nginx's unprivileged workers).
bench_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/proxy-bench.XXXXXX")
  chmod 0755 "$WORK"
}

# Stops one process started by us: TERM, then KILL after a grace period.
bench_stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop_pid "$pid"; done
  BENCH_PIDS=()
  if [ -n "${WORK:-}" ] && [ -d "$WORK" ] && [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$WORK"; fi
}

# Waits until something answers 2xx on a URL (extra curl arguments after it).
bench_wait_http() {
  local url=$1 i
  shift
  for i in $(seq 100); do
    if curl -skf -o /dev/null --max-time 2 "$@" "$url"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Is a TCP port on 127.0.0.1 free?
bench_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Splits the CPUs this process may use into three sets: upstream, proxy and
# load generator. Sets CPUS_UPSTREAM, CPUS_PROXY, CPUS_LOAD (taskset lists),
# N_UPSTREAM, N_PROXY, N_LOAD and CPU_NOTE (empty when the sets are apart).
# BENCH_PROXY_CORES overrides the proxy's share.
bench_split_cpus() {
  local out
  out=$(/usr/bin/python3 - "${BENCH_PROXY_CORES:-}" <<'EOF'
import os, sys
cpus = sorted(os.sched_getaffinity(0))
n = len(cpus)
want = int(sys.argv[1]) if sys.argv[1] else 0
note = ""
if n >= 3:
    proxy = want if 0 < want <= n - 2 else max(1, n // 4)
    upstream = max(1, n // 4)
    if proxy + upstream > n - 1:
        upstream = 1
    p, u, w = cpus[:proxy], cpus[proxy:proxy + upstream], cpus[proxy + upstream:]
elif n == 2:
    p, u, w = cpus[:1], cpus[1:], cpus[1:]
    note = "only 2 CPUs: the upstream and wrk share one CPU, the proxy has the other"
else:
    p = u = w = cpus
    note = "only 1 CPU: upstream, proxy and wrk all share it; figures are indicative only"
j = lambda s: ",".join(map(str, s))
print(f"CPUS_PROXY={j(p)} CPUS_UPSTREAM={j(u)} CPUS_LOAD={j(w)} "
      f"N_PROXY={len(p)} N_UPSTREAM={len(u)} N_LOAD={len(w)}")
print(note)
EOF
)
  eval "$(head -n1 <<<"$out")"
  CPU_NOTE=$(tail -n +2 <<<"$out")
}

# A throwaway CA and a P-256 leaf for bench.test and its subdomains (the key
# type Bramblecot's own CA issues), shared by nginx, HAProxy and Caddy.
bench_make_cert() {
  local d=$WORK/tls
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=bench CA" -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$BENCH_HOST" -keyout "$d/leaf.key" -out "$d/leaf.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,DNS:*.%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$BENCH_HOST" "$BENCH_HOST" >"$d/ext.cnf"
  openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/leaf.crt" 2>/dev/null
  cat "$d/leaf.crt" "$d/leaf.key" >"$d/leaf.pem"  # HAProxy's form: both in one file
  chmod 0644 "$d"/*
  CERT=$d/leaf.crt
  KEY=$d/leaf.key
  CERT_AND_KEY=$d/leaf.pem
}

# The common top of every nginx configuration we write: $1 is its directory,
# $2 the worker count.
nginx_head() {
  local dir=$1 workers=$2 user=""
  [ "$(id -u)" -eq 0 ] && user="user nobody nogroup;"
  cat <<EOF
$user
worker_processes $workers;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
EOF
}

nginx_temp_paths() {
  local dir=$1
  cat <<EOF
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
EOF
}

# Starts nginx on $1 pinned to CPUs $2; the configuration file is $1/nginx.conf.
nginx_start() {
  local dir=$1 cpus=$2
  nginx -t -q -c "$dir/nginx.conf" -p "$dir" 2>"$dir/check.log" || {
    cat "$dir/check.log" >&2
    return 1
  }
  taskset -c "$cpus" nginx -c "$dir/nginx.conf" -p "$dir" </dev/null >"$dir/out.log" 2>&1 &
  BENCH_PIDS+=($!)
  LAST_PID=$!
}

# The upstream: nginx on 127.0.0.1:$UPSTREAM_PORT serving /small (a fixed
# short body), /1m (1 MiB), /sink (reads a request body of up to 2 MiB to
# its end in memory, then answers "ok") and, when $1 is given, /big (a file
# of that many MiB) and /upload (passed on to upload_sink.py on $SINK_PORT).
upstream_start() {
  local big_mib=${1:-}
  local dir=$WORK/upstream
  mkdir -p "$dir/html"
  head -c 1048576 /dev/urandom >"$dir/html/1m"
  [ -n "$big_mib" ] && truncate -s "${big_mib}M" "$dir/html/big"
  chmod -R a+rX "$dir/html"
  local upload=""
  if [ -n "$big_mib" ]; then
    # nginx answers a `return` before it has read the request body, so
    # uploads go on, unbuffered, to a sink that reads every byte first.
    /usr/bin/python3 "$BENCH_DIR/upload_sink.py" "$SINK_PORT" >"$WORK/sink.log" 2>&1 &
    BENCH_PIDS+=($!)
    upload="        location = /upload {
            proxy_pass http://127.0.0.1:$SINK_PORT;
            proxy_http_version 1.1;
            proxy_request_buffering off;
        }"
  fi
  {
    # The echo module reads the whole body before answering: a plain
    # `return` answers first, and a proxy would then see an answer to a
    # request it is still sending.
    echo "load_module $ECHO_MODULE;"
    nginx_head "$dir" "$N_UPSTREAM"
    cat <<EOF
http {
$(nginx_temp_paths "$dir")
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    server {
        listen 127.0.0.1:$UPSTREAM_PORT reuseport backlog=4096;
        root $dir/html;
        client_max_body_size 0;
        location = /small {
            default_type text/plain;
            return 200 "hello from the bench upstream\n";
        }
        location = /sink {
            default_type text/plain;
            client_body_buffer_size 2m;
            client_body_in_single_buffer on;
            echo_read_request_body;
            echo "ok";
        }
$upload
        location / { }
    }
}
EOF
  } >"$dir/nginx.conf"
  nginx_start "$dir" "$CPUS_UPSTREAM" || return 1
  UPSTREAM_PID=$LAST_PID
  bench_wait_http "http://127.0.0.1:$UPSTREAM_PORT/small"
}

# nginx as a plain reverse proxy: HTTP/1.1 with a keep-alive pool to the
# upstream, TLS with the bench leaf and no session resumption (so the
# handshake case measures full handshakes), and responses streamed through
# its memory buffers rather than spooled to temporary files on disk.
# $1: "log" writes an access log.
nginx_proxy_start() {
  local logging=${1:-}
  local dir=$WORK/nginx-proxy
  rm -rf "$dir"
  mkdir -p "$dir"
  local access="access_log off;"
  [ "$logging" = log ] && access="access_log $dir/access.log;"
  {
    nginx_head "$dir" "$N_PROXY"
    cat <<EOF
http {
$(nginx_temp_paths "$dir")
    $access
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    client_max_body_size 0;
    upstream bench_upstream {
        server 127.0.0.1:$UPSTREAM_PORT;
        keepalive 64;
        keepalive_requests 1000000;
    }
    server {
        listen 127.0.0.1:$PROXY_HTTP_PORT reuseport backlog=4096;
        listen 127.0.0.1:$PROXY_HTTPS_PORT ssl reuseport backlog=4096;
        server_name $BENCH_HOST;
        ssl_certificate $CERT;
        ssl_certificate_key $KEY;
        # nginx 1.22 leaves TLS 1.3 out unless asked; the other proxies
        # handshake with TLS 1.3, so nginx must too for the same work.
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache off;
        ssl_session_tickets off;
        location / {
            proxy_pass http://bench_upstream;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            proxy_max_temp_file_size 0;
            proxy_request_buffering off;
        }
    }
}
EOF
  } >"$dir/nginx.conf"
  nginx_start "$dir" "$CPUS_PROXY" || return 1
  PROXY_PID=$LAST_PID
}

# HAProxy in HTTP mode with the same shape: one process with as many threads
# as the proxy has CPUs, idle target connections shared by every client
# (`http-reuse always`), the bench leaf on the HTTPS port with no session
# cache and no tickets, long idle limits. $1: "log" writes an access log
# (HAProxy's HTTP log format, to a file through its standard output).
haproxy_proxy_start() {
  local logging=${1:-}
  local dir=$WORK/haproxy
  rm -rf "$dir"
  mkdir -p "$dir"
  local glog="" flog=""
  if [ "$logging" = log ]; then
    glog="log stdout format raw local0"
    flog="log global
    option httplog"
  fi
  cat >"$dir/haproxy.cfg" <<EOF
global
    nbthread $N_PROXY
    maxconn 8000
    tune.ssl.cachesize 0
    ssl-default-bind-options no-tls-tickets
    $glog

defaults
    mode http
    timeout connect 10s
    timeout client 120s
    timeout server 120s
    timeout http-keep-alive 120s
    timeout http-request 120s
    http-reuse always
    option http-keep-alive
    maxconn 8000

frontend bench
    bind 127.0.0.1:$PROXY_HTTP_PORT
    bind 127.0.0.1:$PROXY_HTTPS_PORT ssl crt $CERT_AND_KEY alpn http/1.1
    $flog
    default_backend upstream

backend upstream
    server up 127.0.0.1:$UPSTREAM_PORT maxconn 10000
EOF
  haproxy -c -q -f "$dir/haproxy.cfg" >"$dir/check.log" 2>&1 || {
    cat "$dir/check.log" >&2
    return 1
  }
  taskset -c "$CPUS_PROXY" haproxy -db -f "$dir/haproxy.cfg" </dev/null >"$dir/out.log" 2>"$dir/err.log" &
  BENCH_PIDS+=($!)
  PROXY_PID=$!
}

# Caddy's reverse_proxy with the same shape: admin endpoint off, no automatic
# HTTPS, the bench leaf on the HTTPS port, session tickets off, GOMAXPROCS
# set to the proxy's CPU count. $1: "log" writes an access log.
caddy_proxy_start() {
  local logging=${1:-}
  local dir=$WORK/caddy
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/data" "$dir/config"
  local access=""
  [ "$logging" = log ] && access="log {
		output file $dir/access.log
	}"
  cat >"$dir/Caddyfile" <<EOF
{
	admin off
	auto_https off
	storage file_system $dir/data
}
http://$BENCH_HOST:$PROXY_HTTP_PORT {
	bind 127.0.0.1
	$access
	reverse_proxy 127.0.0.1:$UPSTREAM_PORT {
		transport http {
			keepalive 120s
			keepalive_idle_conns_per_host 64
		}
	}
}
https://$BENCH_HOST:$PROXY_HTTPS_PORT, https://*.$BENCH_HOST:$PROXY_HTTPS_PORT {
	bind 127.0.0.1
	tls $CERT $KEY
	$access
	reverse_proxy 127.0.0.1:$UPSTREAM_PORT {
		transport http {
			keepalive 120s
			keepalive_idle_conns_per_host 64
		}
	}
}
EOF
  # The Caddyfile has no switch for session tickets; the JSON form does.
  HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config \
    caddy adapt --config "$dir/Caddyfile" --adapter caddyfile >"$dir/adapted.json" 2>"$dir/adapt.log" || {
    cat "$dir/adapt.log" >&2
    return 1
  }
  /usr/bin/python3 - "$dir/adapted.json" "$dir/caddy.json" <<'EOF'
import json, sys
cfg = json.load(open(sys.argv[1]))
tls = cfg.setdefault("apps", {}).setdefault("tls", {})
tls["session_tickets"] = {"disabled": True}
json.dump(cfg, open(sys.argv[2], "w"), indent=1)
EOF
  HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config GOMAXPROCS=$N_PROXY \
    taskset -c "$CPUS_PROXY" caddy run --config "$dir/caddy.json" </dev/null >"$dir/out.log" 2>&1 &
  BENCH_PIDS+=($!)
  PROXY_PID=$!
}

# Bramblecot's headless host on a data directory of its own holding one
# domain, bench.test and its subdomains -> 127.0.0.1:$UPSTREAM_PORT. $1: "record" turns the
# inspector's recording on for it. HOME points into the work directory so
# that no trust store of the user is touched, and the hosts block goes to a
# file of its own, never /etc/hosts. $2 names the run's directory under
# $WORK (default bramblecot) and $3 the program (default $BRAMBLECOTD), so
# that two builds can run side by side.
bramblecot_start() {
  local recording=false
  [ "${1:-}" = record ] && recording=true
  local dir=$WORK/${2:-bramblecot} program=${3:-$BRAMBLECOTD}
  rm -rf "$dir"
  mkdir -p "$dir/xdg/bramblecot" "$dir/home"
  : >"$dir/hosts"
  /usr/bin/python3 - "$dir/xdg/bramblecot/config.json" "$BENCH_HOST" "$UPSTREAM_PORT" \
    "$recording" "$PROXY_HTTP_PORT" "$PROXY_HTTPS_PORT" <<'EOF'
import json, sys, uuid
path, host, port, recording, http_port, https_port = sys.argv[1:]
config = {
    "tunnels": [],
    "domains": [{
        "id": str(uuid.uuid4()),
        "host": host,
        "port": int(port),
        "target_host": "127.0.0.1",
        "target_tls": False,
        "proxy": True,
        "wildcard": True,
        "preserve_host": False,
        "headers": [],
        "basic_auth": [],
        "inspect": recording == "true",
    }],
    "projects": [],
    "links": [],
    "settings": {
        "http_port": int(http_port),
        "https_port": int(https_port),
        "proxy_enabled": True,
        "cloudflared_path": None,
        "ports_redirected": False,
        "onboarded": True,
    },
}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
EOF
  HOME=$dir/home XDG_DATA_HOME=$dir/xdg BRAMBLECOT_HOSTS_FILE=$dir/hosts \
    taskset -c "$CPUS_PROXY" "$program" </dev/null >"$dir/out.log" 2>&1 &
  BENCH_PIDS+=($!)
  PROXY_PID=$!
}

# Reads the local API's port and token from the daemon.json of the host
# just started (waiting for it a few seconds); sets API_PORT and API_TOKEN.
bramblecot_api() {
  local file=$WORK/bramblecot/xdg/bramblecot/daemon.json i line
  for i in $(seq 100); do
    if line=$(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["token"])' \
                "$file" 2>/dev/null); then
      read -r API_PORT API_TOKEN <<<"$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits until the proxy of PROXY_PID forwards /small over HTTP and HTTPS.
# Sets HTTP_OK and HTTPS_OK (1 or 0); fails when neither serves or the
# proxy has exited.
proxy_ready() {
  local i
  HTTP_OK=0
  HTTPS_OK=0
  for i in $(seq 100); do
    kill -0 "$PROXY_PID" 2>/dev/null || return 1
    if [ "$HTTP_OK" = 0 ] && curl -sf -o /dev/null --max-time 2 -H "Host: $BENCH_HOST" \
         "http://127.0.0.1:$PROXY_HTTP_PORT/small"; then
      HTTP_OK=1
    fi
    if [ "$HTTPS_OK" = 0 ] && curl -skf -o /dev/null --max-time 2 \
         --resolve "$BENCH_HOST:$PROXY_HTTPS_PORT:127.0.0.1" "https://$BENCH_HOST:$PROXY_HTTPS_PORT/small"; then
      HTTPS_OK=1
    fi
    [ "$HTTP_OK$HTTPS_OK" = 11 ] && return 0
    sleep 0.1
  done
  [ "$HTTP_OK$HTTPS_OK" != 00 ]
}

proxy_stop() {
  [ -n "${PROXY_PID:-}" ] && bench_stop_pid "$PROXY_PID"
  PROXY_PID=""
}

# Resident memory of a process and its descendants, in KiB.
bench_rss_kib() {
  local pid=$1 total=0 p kib
  for p in $pid $(pgrep -P "$pid" 2>/dev/null); do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# CPU time (user and system, µs) the process and its children have used so
# far: the difference over a load run, per request served, is a proxy's
# cost that a busy machine disturbs far less than its requests per second.
bench_cpu_us() {
  local pid=$1 total=0 p ticks hz
  hz=$(getconf CLK_TCK)
  for p in $pid $(pgrep -P "$pid" 2>/dev/null); do
    ticks=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}' || true)
    total=$((total + ${ticks:-0}))
  done
  echo $((total * 1000000 / hz))
}

# Does the proxy resume a TLS session on a second connection? Prints "yes"
# or "no"; the handshake case measures full handshakes only when "no".
tls_resumes() {
  local port=$1 sess=$WORK/tls-probe.sess req
  req=$(printf 'GET /small HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$BENCH_HOST")
  rm -f "$sess"
  printf '%s' "$req" | timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername "$BENCH_HOST" \
    -ign_eof -sess_out "$sess" >/dev/null 2>&1 || true
  if [ -s "$sess" ] && printf '%s' "$req" | timeout 10 openssl s_client -connect "127.0.0.1:$port" \
       -servername "$BENCH_HOST" -ign_eof -sess_in "$sess" 2>/dev/null | grep -q '^Reused'; then
    echo yes
  else
    echo no
  fi
}
