#!/usr/bin/env bash
# The test lab: real DNS servers on loopback addresses, started and stopped by the tests.
#
#   lab.sh start DIR [--bind ADDR]... [--wrong-name ADDR] [--untrusted ADDR]
#                    [--dnsdist ADDR] [--unbound ADDR] [--delayed ADDR:MS]... [--ca CADIR]
#   lab.sh stop DIR
#   lab.sh ca CADIR
#
# ADDR is an IPv4 address in 127.0.0.0/8, or "auto" for a free one picked here.
# --delayed serves the lab's zone from BIND on ADDR behind a link that holds every packet toward
# it for MS milliseconds (so each round trip costs MS): lab-delayer on an NFQUEUE of its own.
# Without any server option the lab is: --bind auto --wrong-name auto --untrusted auto.
# "start" writes everything into DIR (certificates, configurations, logs) and describes
# the running lab in DIR/lab.json; "stop" ends exactly the processes that "start" recorded.
# Every server answers any name from local data only; nothing leaves the machine.
# The two CAs (trusted and untrusted) live in DIR/certs, or in CADIR when --ca is given: "ca"
# creates them there once, so that several labs can share one CA that a process trusts.
set -euo pipefail

readonly TLS_NAME=lab.nimbrel.test
readonly WRONG_NAME=wrong.nimbrel.test
# The address every name resolves to in the lab's data: loopback, so that nothing which
# mistakenly connects to an answer can leave the machine.
readonly ANSWER_ADDRESS=127.0.0.1
readonly READY_TRIES=50          # readiness checks per listener, 0.2 s apart
PROBE_SECONDS=1                  # time limit of one readiness check (longer through a delayed link)
readonly STOP_WAIT_TENTHS=100    # how long "stop" waits for a process after SIGTERM
readonly MAX_DELAY_MS=10000
# Queue numbers the delayer may bind; it takes a free one, the kernel refuses a bound one.
readonly DELAYER_QUEUES=1000-65535
readonly DNS_PORTS=53,443,853

die() { echo "lab.sh: $*" >&2; exit 1; }

usage() {
  sed -n '4,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# ---------------------------------------------------------------- addresses

on_loopback() { ip -o -4 addr show dev lo | grep -qF " inet $1/"; }

# Something already listens on port 53, 443 or 853 of the address (another lab, a service).
address_busy() {
  ss -Hlnut "( sport = :53 or sport = :443 or sport = :853 )" 2>/dev/null \
    | awk -v a="$1:" 'index($5, a) == 1 { found = 1 } END { exit !found }'
}

# Adds ADDR/32 to lo unless present; remembers what it added so that "stop" removes it.
add_loopback() {
  local addr=$1
  on_loopback "$addr" && return 0
  ip addr add "$addr/32" dev lo || die "cannot add $addr to lo (root needed)"
  echo "$addr" >> "$DIR/added-addresses"
}

# A free address in 127.77.0.0/16: not on lo (so no other lab holds it) and not listened on.
# Called under the allocation lock, and added to lo at once, so parallel labs never share one.
pick_address() {
  local tries addr
  for tries in $(seq 1 200); do
    addr="127.77.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))"
    if ! on_loopback "$addr" && ! address_busy "$addr" && ! grep -qx "$addr" "$DIR/added-addresses" 2>/dev/null; then
      add_loopback "$addr"
      echo "$addr"
      return 0
    fi
  done
  die "no free loopback address found"
}

check_address() {
  [[ $1 == auto || $1 =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] \
    || die "address $1 is not an IPv4 loopback address (127.x.y.z) or auto"
}

# Resolves every "auto" among the requested addresses and puts every address on lo.
allocate_addresses() {
  local lock=/run/lock/nimbrel-lab.lock i
  [ -d /run/lock ] || lock=/tmp/nimbrel-lab.lock
  exec {lock_fd}>"$lock"
  flock -w 30 "$lock_fd" || die "cannot take $lock"
  for i in "${!BIND_ADDRS[@]}"; do BIND_ADDRS[i]=$(resolve_address "${BIND_ADDRS[i]}"); done
  [ -z "$WRONG_ADDR" ] || WRONG_ADDR=$(resolve_address "$WRONG_ADDR")
  [ -z "$UNTRUSTED_ADDR" ] || UNTRUSTED_ADDR=$(resolve_address "$UNTRUSTED_ADDR")
  [ -z "$DNSDIST_ADDR" ] || DNSDIST_ADDR=$(resolve_address "$DNSDIST_ADDR")
  [ -z "$UNBOUND_ADDR" ] || UNBOUND_ADDR=$(resolve_address "$UNBOUND_ADDR")
  for i in "${!DELAYED_ADDRS[@]}"; do DELAYED_ADDRS[i]=$(resolve_address "${DELAYED_ADDRS[i]}"); done
  exec {lock_fd}>&-
}

# An address that something serves already would answer the readiness checks in our stead.
resolve_address() {
  [ "$1" = auto ] && { pick_address; return; }
  ! address_busy "$1" || die "something already listens on $1 (port 53, 443 or 853)"
  add_loopback "$1"
  echo "$1"
}

# ---------------------------------------------------------------- certificates

# Writes the lab CA (ca.pem/key; point NIMBREL_EXTRA_CA_CERTS at ca.pem) and a second CA
# that nobody trusts (untrusted-ca.pem/key) into $1, unless they are there already.
make_cas() {
  mkdir -p "$1"
  [ -s "$1/ca.pem" ] || make_ca "$1/ca" "Nimbrel Lab CA"
  [ -s "$1/untrusted-ca.pem" ] || make_ca "$1/untrusted-ca" "Nimbrel Untrusted Lab CA"
}

# Writes DIR/certs: lab.pem/key (lab.nimbrel.test and every lab address, from the lab CA),
# wrong.pem/key (wrong.nimbrel.test only, from the lab CA) and untrusted.pem/key
# (lab.nimbrel.test and the addresses, from the untrusted CA).
make_certificates() {
  local c=$DIR/certs ips="" a
  mkdir -p "$c"
  for a in "${BIND_ADDRS[@]}" "${DELAYED_ADDRS[@]}" $WRONG_ADDR $UNTRUSTED_ADDR $DNSDIST_ADDR $UNBOUND_ADDR; do
    ips+=",IP:$a"
  done
  make_cas "$CA_DIR"
  make_leaf "$c/lab" "$CA_DIR/ca" "$TLS_NAME" "DNS:$TLS_NAME$ips"
  make_leaf "$c/wrong" "$CA_DIR/ca" "$WRONG_NAME" "DNS:$WRONG_NAME"
  make_leaf "$c/untrusted" "$CA_DIR/untrusted-ca" "$TLS_NAME" "DNS:$TLS_NAME$ips"
}

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() {
  local base=$1 cn=$2
  new_key "$base.key"
  openssl req -x509 -new -key "$base.key" -out "$base.pem" -days 30 -subj "/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() {
  local base=$1 ca=$2 cn=$3 san=$4
  new_key "$base.key"
  openssl req -new -key "$base.key" -out "$base.csr" -subj "/CN=$cn" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" > "$base.ext"
  openssl x509 -req -in "$base.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -days 30 -extfile "$base.ext" -out "$base.pem" 2>/dev/null
  rm -f "$base.csr" "$base.ext"
}

# ---------------------------------------------------------------- zone data

# The root zone: a wildcard answers every name (google.com, example.com, cb-123.youtube.com …)
# so that no query ever needs the Internet; lab.nimbrel.test names the first BIND address.
write_root_zone() {
  cat > "$1" <<EOF
\$TTL 300
@                   IN SOA  $TLS_NAME. hostmaster.nimbrel.test. 1 3600 600 86400 300
@                   IN NS   $TLS_NAME.
$TLS_NAME.   IN A    ${BIND_ADDRS[0]}
$WRONG_NAME. IN A    ${WRONG_ADDR:-${BIND_ADDRS[0]}}
*                   IN A    $ANSWER_ADDRESS
*                   IN AAAA ::1
EOF
}

# ---------------------------------------------------------------- BIND

start_bind() {
  local d=$DIR/bind a lab_addrs=("${BIND_ADDRS[@]}" "${DELAYED_ADDRS[@]}")
  mkdir -p "$d"
  write_root_zone "$d/root.zone"
  {
    echo "options {"
    echo "  directory \"$d\";"
    echo "  pid-file none; lock-file none; session-keyfile none;"
    echo "  managed-keys-directory \"$d\";"
    echo "  recursion no; notify no; dnssec-validation no;"
    echo "  allow-query { any; };"
    echo "  listen-on-v6 { none; };"
    echo "  listen-on port 53 { $(addr_list "${lab_addrs[@]}" $WRONG_ADDR $UNTRUSTED_ADDR) };"
    echo "  listen-on port 853 tls lab { $(addr_list "${lab_addrs[@]}") };"
    echo "  listen-on port 443 tls lab http doh { $(addr_list "${lab_addrs[@]}") };"
    if [ -n "$WRONG_ADDR" ]; then
      echo "  listen-on port 853 tls wrong { $WRONG_ADDR; };"
      echo "  listen-on port 443 tls wrong http doh { $WRONG_ADDR; };"
    fi
    if [ -n "$UNTRUSTED_ADDR" ]; then
      echo "  listen-on port 853 tls untrusted { $UNTRUSTED_ADDR; };"
      echo "  listen-on port 443 tls untrusted http doh { $UNTRUSTED_ADDR; };"
    fi
    echo "};"
    echo "controls { };"
    for a in lab wrong untrusted; do
      echo "tls $a { cert-file \"$DIR/certs/$a.pem\"; key-file \"$DIR/certs/$a.key\"; };"
    done
    echo "http doh { endpoints { \"/dns-query\"; }; };"
    echo "zone \".\" { type primary; file \"$d/root.zone\"; };"
  } > "$d/named.conf"
  named-checkconf "$d/named.conf" || die "named.conf rejected (see above)"
  launch bind "$d/named.log" $(server_priority) named -g -c "$d/named.conf"
}

addr_list() { local a; for a in "$@"; do printf '%s; ' "$a"; done; }

# ---------------------------------------------------------------- dnsdist

# dnsdist in front of the first BIND address: UDP/TCP, DoT, and DoH over HTTP/1.1 and HTTP/2.
start_dnsdist() {
  local d=$DIR/dnsdist a=$DNSDIST_ADDR
  mkdir -p "$d"
  cat > "$d/dnsdist.conf" <<EOF
setSecurityPollSuffix('')
setLocal('$a:53')
addTLSLocal('$a:853', '$DIR/certs/lab.pem', '$DIR/certs/lab.key')
addDOHLocal('$a:443', '$DIR/certs/lab.pem', '$DIR/certs/lab.key', '/dns-query')
newServer({address='${BIND_ADDRS[0]}:53', name='bind'})
EOF
  launch dnsdist "$d/dnsdist.log" dnsdist --supervised --disable-syslog -C "$d/dnsdist.conf"
}

# ---------------------------------------------------------------- Unbound

# Unbound with local data only: the redirect zone "." answers every name with the apex data,
# so the iterator never runs and no root server is ever asked.
start_unbound() {
  local d=$DIR/unbound a=$UNBOUND_ADDR
  mkdir -p "$d"
  cat > "$d/unbound.conf" <<EOF
server:
  directory: "$d"
  chroot: ""
  username: ""
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 1
  num-threads: 1
  # Room for a load test's hundreds of TCP, DoT and DoH connections at once: with the default of
  # 10, Unbound sheds load by closing new connections before their first query.
  incoming-num-tcp: 1000
  do-ip6: no
  interface: $a@53
  interface: $a@853
  interface: $a@443
  tls-port: 853
  https-port: 443
  http-endpoint: "/dns-query"
  tls-service-pem: "$DIR/certs/lab.pem"
  tls-service-key: "$DIR/certs/lab.key"
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." redirect
  local-data: ". 300 IN A $ANSWER_ADDRESS"
  local-data: ". 300 IN AAAA ::1"
  local-zone: "nimbrel.test." static
  local-data: "$TLS_NAME. 300 IN A ${BIND_ADDRS[0]}"
remote-control:
  control-enable: no
EOF
  unbound-checkconf "$d/unbound.conf" >/dev/null || die "unbound.conf rejected (see above)"
  launch unbound "$d/unbound.log" unbound -d -c "$d/unbound.conf"
}

# ---------------------------------------------------------------- the delayed link

# lab-delayer: built beside the program (CMake target lab-delayer).
find_delayer() {
  local top candidate
  top=$(cd "$(dirname "$0")/../.." && pwd)
  for candidate in "${NIMBREL_DELAYER:-}" "${NIMBREL_BUILD_DIR:+$NIMBREL_BUILD_DIR/lab-delayer}" "$top/build/lab-delayer"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  die "lab-delayer not found: build it (cmake --build build --target lab-delayer) or set NIMBREL_DELAYER"
}

# The packets toward a delayed address that go to the queue: those to its DNS ports. A connection
# to an address of lo leaves from that same address, so the ports tell the way toward the server
# from the way back, which is never delayed. They are held on arrival (INPUT), when lo has already
# let go of them: held on the way out (OUTPUT) they would still count against the sending socket,
# and TCP's autocorking would then hold that socket's next small write until the held one left,
# a round trip more than the link has. The comment names the lab for whoever lists the rules.
delay_rule() {
  local action=$1 addr=$2 queue=$3; shift 3
  iptables -w "$action" INPUT -d "$addr/32" "$@" -m comment --comment "nimbrel-lab $DIR" \
    -j NFQUEUE --queue-num "$queue"
}

delay_rules() {
  local action=$1 addr=$2 queue=$3 status=0
  delay_rule "$action" "$addr" "$queue" -p udp --dport 53 || status=1
  delay_rule "$action" "$addr" "$queue" -p tcp -m multiport --dports "$DNS_PORTS" || status=1
  return $status
}

# Starts the delayer, waits until it holds a queue, then sends the delayed addresses' packets to
# it. Each rule is recorded before it is added, so that "stop" removes exactly what was added.
start_delayer() {
  local d=$DIR/delayer delayer links=() i try queue
  command -v iptables >/dev/null || die "iptables not found (scripts/install-deps.sh --test)"
  delayer=$(find_delayer)
  mkdir -p "$d"
  for i in "${!DELAYED_ADDRS[@]}"; do links+=("${DELAYED_ADDRS[i]}:${DELAYED_MS[i]}"); done
  launch delayer "$d/delayer.log" "$delayer" --queue "$DELAYER_QUEUES" --ready-file "$d/ready" "${links[@]}"
  for try in $(seq 1 "$READY_TRIES"); do
    [ -s "$d/ready" ] && break
    alive "$PID_delayer" || fail_start "lab-delayer exited during start-up"
    sleep 0.1
  done
  [ -s "$d/ready" ] || fail_start "lab-delayer did not bind a queue"
  queue=$(awk '$1 == "queue" { print $2 }' "$d/ready")
  DELAYER_QUEUE=$queue
  DELAYER_REALTIME=$(awk '$1 == "realtime" { print ($2 == "yes") ? "true" : "false" }' "$d/ready")
  for i in "${!DELAYED_ADDRS[@]}"; do
    echo "${DELAYED_ADDRS[i]} $queue" >> "$DIR/delay-rules"
    delay_rules -I "${DELAYED_ADDRS[i]}" "$queue" || die "iptables refused the rules for ${DELAYED_ADDRS[i]}"
  done
}

# Takes out the recorded rules; one that is gone already is no error.
remove_delay_rules() {
  [ -f "$DIR/delay-rules" ] || return 0
  local addr queue
  while read -r addr queue; do
    delay_rules -D "$addr" "$queue" 2>/dev/null || true
  done < "$DIR/delay-rules"
  rm -f "$DIR/delay-rules"
}

# A lab of known speed needs a server that answers at once: on this busy machine an ordinary
# process waits for a core by milliseconds. So BIND takes the real-time policy of the delay
# servers of the Node suites (below the delayer) when the lab has a delayed address and the
# system allows it; it sleeps but for the microseconds of each answer.
server_priority() {
  [ ${#DELAYED_ADDRS[@]} -gt 0 ] && chrt -f 10 true 2>/dev/null && echo chrt -f 10
  return 0
}

check_delayed() {
  [[ $1 =~ ^([^:]+):([0-9]{1,5})$ ]] || die "--delayed takes ADDR:MS, not $1"
  check_address "${BASH_REMATCH[1]}"
  [ "${BASH_REMATCH[2]}" -le "$MAX_DELAY_MS" ] || die "delay ${BASH_REMATCH[2]} ms is over $MAX_DELAY_MS"
}

# ---------------------------------------------------------------- processes

# Starts a server in the background with no tie to our standard streams (a caller reading
# lab.sh's output must see its end), and records its PID for "stop".
launch() {
  local name=$1 log=$2; shift 2
  "$@" < /dev/null > "$log" 2>&1 &
  local pid=$!
  echo "$pid $name $log" >> "$DIR/pids"
  eval "PID_$name=$pid"
}

alive() {
  [ -e "/proc/$1" ] || return 1
  local state
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# True while PID still runs the program started for this lab (guards against PID reuse):
# its command line names a file in DIR.
ours() { alive "$1" && tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -qF "$DIR/"; }

# Waits until a query over one transport gets an answer, or the server dies, or the tries run out.
wait_ready() {
  local name=$1 pid=$2 addr=$3 transport=$4 try
  for try in $(seq 1 "$READY_TRIES"); do
    alive "$pid" || fail_start "$name exited during start-up"
    if probe "$addr" "$transport"; then return 0; fi
    sleep 0.2
  done
  fail_start "$name on $addr did not answer over $transport"
}

probe() {
  local addr=$1 transport=$2 out t=$PROBE_SECONDS
  case $transport in
    udp)   out=$(dig +time="$t" +tries=1 +short "@$addr" example.com A 2>/dev/null) ;;
    tcp)   out=$(dig +tcp +time="$t" +tries=1 +short "@$addr" example.com A 2>/dev/null) ;;
    dot)   out=$(kdig +tls +time="$t" +retry=0 +short "@$addr" example.com A 2>/dev/null) ;;
    doh)   out=$(kdig +https +time="$t" +retry=0 +short "@$addr" example.com A 2>/dev/null) ;;
  esac
  [ "$out" = "$ANSWER_ADDRESS" ]
}

wait_all_transports() {
  local name=$1 pid=$2 addr=$3 t
  for t in udp tcp dot doh; do wait_ready "$name" "$pid" "$addr" "$t"; done
  holds_listeners "$pid" "$addr" || fail_start "$name does not hold every listener of $addr (another server answered?)"
}

# The answers came from our process: it holds UDP 53 and TCP 53, 853 and 443 on the address.
holds_listeners() {
  local pid=$1 addr=$2
  ss -Hlnutp 2>/dev/null | awk -v a="$addr" -v p="pid=$pid," '
    index($7, p) && ($1 "/" $5 == "udp/" a ":53" || $1 "/" $5 == "tcp/" a ":53" ||
                     $1 "/" $5 == "tcp/" a ":853" || $1 "/" $5 == "tcp/" a ":443") { seen[$1 "/" $5] = 1 }
    END { exit length(seen) != 4 }'
}

fail_start() {
  echo "lab.sh: $*" >&2
  local pid name log
  while read -r pid name log; do
    echo "--- last lines of $log" >&2
    tail -n 20 "$log" >&2 || true
  done < "$DIR/pids"
  exit 1
}

stop_lab() {
  local pid name log i left=0
  # The rules go first: a packet queued to a delayer that has gone would be dropped.
  remove_delay_rules
  if [ -f "$DIR/pids" ]; then
    while read -r pid name log; do
      ours "$pid" && kill -TERM "$pid" 2>/dev/null || true
    done < "$DIR/pids"
    while read -r pid name log; do
      for i in $(seq 1 "$STOP_WAIT_TENTHS"); do alive "$pid" || break; sleep 0.1; done
      if ours "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        for i in $(seq 1 20); do alive "$pid" || break; sleep 0.1; done
      fi
      if alive "$pid"; then echo "lab.sh: $name (pid $pid) is still running" >&2; left=1; fi
    done < "$DIR/pids"
    rm -f "$DIR/pids"
  fi
  if [ -f "$DIR/added-addresses" ]; then
    while read -r addr; do ip addr del "$addr/32" dev lo 2>/dev/null || true; done < "$DIR/added-addresses"
    rm -f "$DIR/added-addresses"
  fi
  return $left
}

# ---------------------------------------------------------------- lab.json

# The optional seventh argument is more members, as JSON text that starts with ", ".
server_json() {
  local key=$1 kind=$2 addr=$3 pid=$4 cert=$5 http1=$6 more=${7:-}
  printf '    "%s": {"name": "%s", "kind": "%s", "address": "%s", "udpPort": 53, "tcpPort": 53, "dotPort": 853, "dohPort": 443, "dohUrl": "https://%s/dns-query", "dohHttp1": %s, "certificate": "%s", "pid": %s%s}' \
    "$key" "$key" "$kind" "$addr" "$addr" "$http1" "$cert" "$pid" "$more"
}

write_lab_json() {
  local entries=() i key pids
  for i in "${!BIND_ADDRS[@]}"; do
    key=bind; [ "$i" = 0 ] || key="bind$((i + 1))"
    entries+=("$(server_json "$key" bind "${BIND_ADDRS[i]}" "$PID_bind" lab false)")
  done
  [ -z "$WRONG_ADDR" ] || entries+=("$(server_json wrongName bind "$WRONG_ADDR" "$PID_bind" wrong false)")
  [ -z "$UNTRUSTED_ADDR" ] || entries+=("$(server_json untrusted bind "$UNTRUSTED_ADDR" "$PID_bind" untrusted false)")
  [ -z "$DNSDIST_ADDR" ] || entries+=("$(server_json dnsdist dnsdist "$DNSDIST_ADDR" "$PID_dnsdist" lab true)")
  [ -z "$UNBOUND_ADDR" ] || entries+=("$(server_json unbound unbound "$UNBOUND_ADDR" "$PID_unbound" lab false)")
  for i in "${!DELAYED_ADDRS[@]}"; do
    key=delayed; [ "$i" = 0 ] || key="delayed$((i + 1))"
    entries+=("$(server_json "$key" bind "${DELAYED_ADDRS[i]}" "$PID_bind" lab false ", \"delayMs\": ${DELAYED_MS[i]}")")
  done
  pids=$(awk '{print $1}' "$DIR/pids" | paste -sd, -)
  {
    echo "{"
    echo "  \"dir\": \"$DIR\","
    echo "  \"caFile\": \"$CA_DIR/ca.pem\","
    echo "  \"untrustedCaFile\": \"$CA_DIR/untrusted-ca.pem\","
    echo "  \"tlsName\": \"$TLS_NAME\","
    echo "  \"wrongName\": \"$WRONG_NAME\","
    echo "  \"answerAddress\": \"$ANSWER_ADDRESS\","
    echo "  \"pids\": [$pids],"
    if [ ${#DELAYED_ADDRS[@]} -gt 0 ]; then
      echo "  \"delayer\": {\"pid\": $PID_delayer, \"queue\": $DELAYER_QUEUE, \"realtime\": $DELAYER_REALTIME},"
    fi
    echo "  \"servers\": {"
    local IFS=$'\n'
    printf '%s\n' "${entries[@]}" | sed '$!s/$/,/'
    echo "  }"
    echo "}"
  } > "$DIR/lab.json.tmp"
  mv "$DIR/lab.json.tmp" "$DIR/lab.json"
}

# ---------------------------------------------------------------- commands

cmd_start() {
  BIND_ADDRS=() WRONG_ADDR="" UNTRUSTED_ADDR="" DNSDIST_ADDR="" UNBOUND_ADDR="" CA_DIR=$DIR/certs
  DELAYED_ADDRS=() DELAYED_MS=()
  local any=0
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    if [ "$1" = --ca ]; then
      mkdir -p "$2"; CA_DIR=$(cd "$2" && pwd); shift 2; continue
    fi
    if [ "$1" = --delayed ]; then
      check_delayed "$2"
      DELAYED_ADDRS+=("${2%:*}") DELAYED_MS+=("$((10#${2##*:}))")
      any=1; shift 2; continue
    fi
    check_address "$2"
    case $1 in
      --bind) BIND_ADDRS+=("$2") ;;
      --wrong-name) WRONG_ADDR=$2 ;;
      --untrusted) UNTRUSTED_ADDR=$2 ;;
      --dnsdist) DNSDIST_ADDR=$2 ;;
      --unbound) UNBOUND_ADDR=$2 ;;
      *) usage ;;
    esac
    any=1; shift 2
  done
  if [ $any = 0 ]; then BIND_ADDRS=(auto) WRONG_ADDR=auto UNTRUSTED_ADDR=auto; fi
  # BIND is the backend of dnsdist and holds the lab's names, so there is always one.
  [ ${#BIND_ADDRS[@]} -gt 0 ] || BIND_ADDRS=(auto)
  [ ! -e "$DIR/pids" ] || die "$DIR already holds a running lab; stop it first"
  # Whatever ends a start early (a failed step, a signal) takes down what it had started.
  STARTED=0
  trap '[ "$STARTED" = 1 ] || stop_lab || true' EXIT
  trap 'exit 1' INT TERM HUP

  allocate_addresses
  make_certificates
  start_bind
  [ ${#DELAYED_ADDRS[@]} = 0 ] || start_delayer
  [ -z "$DNSDIST_ADDR" ] || start_dnsdist
  [ -z "$UNBOUND_ADDR" ] || start_unbound

  local a i
  for a in "${BIND_ADDRS[@]}" $WRONG_ADDR $UNTRUSTED_ADDR; do wait_all_transports named "$PID_bind" "$a"; done
  [ -z "$DNSDIST_ADDR" ] || wait_all_transports dnsdist "$PID_dnsdist" "$DNSDIST_ADDR"
  [ -z "$UNBOUND_ADDR" ] || wait_all_transports unbound "$PID_unbound" "$UNBOUND_ADDR"
  for i in "${!DELAYED_ADDRS[@]}"; do
    # A new DoT or DoH connection costs three round trips.
    PROBE_SECONDS=$((1 + 3 * DELAYED_MS[i] / 1000))
    wait_all_transports named "$PID_bind" "${DELAYED_ADDRS[i]}"
  done
  write_lab_json
  STARTED=1
}

main() {
  [ $# -ge 2 ] || usage
  local command=$1
  mkdir -p "$2"
  DIR=$(cd "$2" && pwd)
  shift 2
  case $command in
    start) cmd_start "$@" ;;
    stop) stop_lab ;;
    ca) make_cas "$DIR" ;;
    *) usage ;;
  esac
}

main "$@"
