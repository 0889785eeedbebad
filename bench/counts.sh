# Sourced by scripts/bench: instructions per call counted under callgrind,
# bytes per request, a million activations and the loopback rates, each
# beside the peer ORB (omniORB) doing the same, when it is installed.
#
# A count is the difference of two runs that make CALLS_LOW and CALLS_HIGH
# calls, divided by the difference: start-up and shutdown cancel out.
CALLS_LOW=${CALLS_LOW:-1000}
CALLS_HIGH=${CALLS_HIGH:-3000}
bin=${COUNTS_BIN:-build-bench/bench}
peer=build-bench/peer/omni_partner
peer_args=(-ORBendPoint giop:tcp:127.0.0.1: -ORBmaxGIOPConnectionPerServer 8)
peer_tls=build-bench/peer/tls_bench_peer
counts_dir=$(mktemp -d)
trap 'rm -rf "$counts_dir"' EXIT

# Builds the peer's program from stubs generated now; nothing when the
# peer ORB is missing.
build_peer() {
  peer_ok=0
  command -v omniidl >/dev/null 2>&1 && [ -f /usr/include/omniORB4/CORBA.h ] || return 0
  mkdir -p build-bench/peer
  if [ ! -x "$peer" ] || [ bench/omniorb/omni_partner.cpp -nt "$peer" ] || [ bench/omniorb/echo.idl -nt "$peer" ]; then
    (cd build-bench/peer && omniidl -bcxx -Wbh=.hh -Wbs=SK.cc ../../bench/omniorb/echo.idl) &&
      g++ -O2 -std=c++17 -Ibuild-bench/peer bench/omniorb/omni_partner.cpp build-bench/peer/echoSK.cc \
        -o "$peer" -lomniORB4 -lomnithread -lpthread || return 0
  fi
  peer_ok=1
  # The TLS benchmark's program, from the same source as ours, with the
  # peer's TLS transport.
  peer_tls_ok=0
  if [ -f /usr/include/omniORB4/sslContext.h ]; then
    if [ ! -x "$peer_tls" ] || [ bench/tls/tls_bench.cpp -nt "$peer_tls" ] || [ bench/tls/tls_echo.idl -nt "$peer_tls" ]; then
      (cd build-bench/peer && omniidl -bcxx -Wbh=.hh -Wbs=SK.cc ../../bench/tls/tls_echo.idl) &&
        g++ -O2 -std=c++17 -DTLS_BENCH_OMNIORB -Ibuild-bench/peer bench/tls/tls_bench.cpp \
          build-bench/peer/tls_echoSK.cc -o "$peer_tls" -lomnisslTP4 -lomniORB4 -lomnithread -lssl -lcrypto \
          -lpthread || return 0
    fi
    peer_tls_ok=1
  fi
}

have_callgrind() { command -v valgrind >/dev/null 2>&1; }

# Total instructions of the command run under callgrind (all threads).
instructions() {
  local out
  out=$(mktemp "$counts_dir/cg.XXXXXX")
  ORB_TICK_MS=0 valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 </dev/null || true
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

# Per-call instructions of a program that takes the number of calls last.
per_call() { # command... (the count is appended)
  local low high
  low=$(instructions "$@" "$CALLS_LOW")
  high=$(instructions "$@" "$CALLS_HIGH")
  [ -n "$low" ] && [ -n "$high" ] || { echo "?"; return; }
  echo $(( (high - low) / (CALLS_HIGH - CALLS_LOW) ))
}

# Starts a server (the rest of the arguments) as coprocess and sets
# server_ior from its first line; with "ports" first, also server_port from
# the second line's last field (tcp_bench_server prints its ports there).
start_server() {
  local ports=0
  [ "$1" = ports ] && { ports=1; shift; }
  coproc SERVER { ORB_TICK_MS=0 exec "$@" 2>/dev/null; }
  server_pid=$SERVER_PID
  read -r server_ior <&"${SERVER[0]}"
  server_port=
  if [ "$ports" = 1 ]; then
    local line
    read -r line <&"${SERVER[0]}"
    server_port=${line##* }
  fi
  server_in=${SERVER[1]}
}
stop_server() {
  eval "exec ${server_in}>&-"
  wait "$server_pid" 2>/dev/null || true
}

# Per-call instructions of a server under callgrind while a client (native)
# makes the calls: server command, then "--", then the client command, which
# gets the IOR and the count appended.
server_per_call() {
  local server=() client=() n total=()
  while [ "$1" != -- ]; do server+=("$1"); shift; done
  shift
  client=("$@")
  for n in "$CALLS_LOW" "$CALLS_HIGH"; do
    local out
    out=$(mktemp "$counts_dir/cg.XXXXXX")
    start_server valgrind --tool=callgrind --callgrind-out-file="$out" "${server[@]}"
    ORB_TICK_MS=0 "${client[@]}" "$server_ior" "$n" >/dev/null 2>&1 || true
    stop_server
    total+=("$(awk '/^(summary|totals):/ {print $2; exit}' "$out")")
  done
  [ -n "${total[0]}" ] && [ -n "${total[1]}" ] || { echo "?"; return; }
  echo $(( (total[1] - total[0]) / (CALLS_HIGH - CALLS_LOW) ))
}

ratio() { # ours peer
  [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ && "$2" -gt 0 ]] || { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'
}

row() { printf '  %-44s %12s %12s %9s\n' "$@"; }

print_counts() {
  echo "== instructions per call (callgrind, difference of $CALLS_LOW and $CALLS_HIGH calls) and bytes on the wire"
  if ! have_callgrind; then
    echo "  valgrind is not installed: no instruction counts"
  else
    local ours_srv ours_cli ours_ping ours_col ours_stub ours_direct ours_base ours_act peer_srv=- peer_cli=- peer_col=- peer_act=-
    local ping_ior
    ours_srv=$(server_per_call "$bin/tcp_bench_server" -- "$bin/call_counts" client)
    start_server ports "$bin/tcp_bench_server"
    read -r ping_ior <&"${SERVER[0]}"
    ours_cli=$(per_call "$bin/call_counts" client "$server_ior")
    ours_ping=$(per_call "$bin/call_counts" ping "$ping_ior")
    stop_server
    ours_col=$(per_call "$bin/call_counts" colloc)
    ours_stub=$(per_call "$bin/call_counts" stub)
    ours_direct=$(per_call "$bin/call_counts" direct)
    ours_base=$(per_call "$bin/call_counts" base)
    ours_act=$(per_call "$bin/call_counts" activate)
    if [ "$peer_ok" = 1 ]; then
      peer_srv=$(server_per_call "$peer" server "${peer_args[@]}" -- "$peer" client)
      start_server "$peer" server "${peer_args[@]}"
      peer_cli=$(per_call "$peer" client "$server_ior")
      stop_server
      peer_col=$(per_call "$peer" colloc)
      peer_act=$(per_call "$peer" activate)
    fi
    row "" "ours" "omniORB" "ratio"
    row "server, per remote _non_existent" "$ours_srv" "$peer_srv" "$(ratio "$ours_srv" "$peer_srv")"
    row "client, per remote _non_existent" "$ours_cli" "$peer_cli" "$(ratio "$ours_cli" "$peer_cli")"
    row "client, per remote ping (generated stub)" "$ours_ping" "-" "-"
    row "collocated _non_existent, request library" "$ours_stub" "$peer_col" "$(ratio "$ours_stub" "$peer_col")"
    row "collocated _non_existent, core server side" "$ours_col" "$peer_col" "$(ratio "$ours_col" "$peer_col")"
    row "collocated generated call (Pinger::ping)" "$ours_direct" "$peer_col" "$(ratio "$ours_direct" "$peer_col")"
    row "collocated _non_existent, object reference" "$ours_base" "$peer_col" "$(ratio "$ours_base" "$peer_col")"
    row "activation (SYSTEM_ID, RETAIN)" "$ours_act" "$peer_act" "$(ratio "$ours_act" "$peer_act")"
  fi
  # The server's lines: root object, ports, pinger, child-POA object.
  local ours_bytes ours_child peer_bytes="- - -" peer_child="- - -" line child_ior
  start_server ports "$bin/tcp_bench_server"
  read -r line <&"${SERVER[0]}"
  read -r child_ior <&"${SERVER[0]}"
  ours_bytes=$("$bin/call_counts" bytes "$server_ior" "$server_port" 2>/dev/null || echo "? ? ?")
  ours_child=$("$bin/call_counts" bytes "$child_ior" "$server_port" 2>/dev/null || echo "? ? ?")
  stop_server
  if [ "$peer_ok" = 1 ]; then
    start_server "$peer" server "${peer_args[@]}"
    read -r child_ior <&"${SERVER[0]}"
    peer_bytes=$("$peer" bytes "$server_ior" 2>/dev/null || echo "? ? ?")
    peer_child=$("$peer" bytes "$child_ior" 2>/dev/null || echo "? ? ?")
    stop_server
  fi
  read -r ob_req ob_rep ob_key <<<"$ours_bytes"
  read -r pb_req pb_rep pb_key <<<"$peer_bytes"
  read -r oc_req oc_rep oc_key <<<"$ours_child"
  read -r pc_req pc_rep pc_key <<<"$peer_child"
  row "request bytes, _non_existent, root POA" "$ob_req" "$pb_req" "$(ratio "$ob_req" "$pb_req")"
  row "request bytes, _non_existent, child POA" "$oc_req" "$pc_req" "$(ratio "$oc_req" "$pc_req")"
  row "reply bytes" "$ob_rep" "$pb_rep" "$(ratio "$ob_rep" "$pb_rep")"
  row "object key bytes (root POA object)" "$ob_key" "$pb_key" "$(ratio "$ob_key" "$pb_key")"
  row "object key bytes (child POA object)" "$oc_key" "$pc_key" "$(ratio "$oc_key" "$pc_key")"
  echo
}

# A million activations, ours (call_counts, timed) and the peer's, one after
# the other, each taken three times; the fastest of each counts.
print_activations() {
  local n=${BENCH_ACTIVATIONS:-1000000} best_ours= best_peer= i t
  [ "$peer_ok" = 1 ] || return 0
  for i in 1 2 3; do
    t=$("$bin/call_counts" time-activate "$n")
    [ -z "$best_ours" ] || [ "$t" -lt "$best_ours" ] && best_ours=$t
    t=$("$peer" time-activate "$n")
    [ -z "$best_peer" ] || [ "$t" -lt "$best_peer" ] && best_peer=$t
  done
  echo "== $n activations (SYSTEM_ID, UNIQUE_ID, RETAIN), fastest of three, same run"
  row "" "ours ms" "omniORB ms" "ratio"
  row "activations" "$((best_ours / 1000000))" "$((best_peer / 1000000))" "$(ratio "$best_ours" "$best_peer")"
  echo
}

# The peer's loopback round trips per second against its own server, with
# `threads` client threads (the rest of the arguments prefix the commands,
# e.g. the CPU pinning), and ours against ours made by a program of the same
# shape (call_counts rate: the same calls, threads and connections, the
# threads' start and end inside the time), right after it.
print_peer_rate() {
  local threads=$1
  shift
  [ "$peer_ok" = 1 ] || return 0
  start_server "$@" "$peer" server "${peer_args[@]}"
  local rate ours
  rate=$("$@" "$peer" rate "$server_ior" "$threads" 10000 "${peer_args[@]}" 2>/dev/null || echo "?")
  stop_server
  start_server ports "$@" "$bin/tcp_bench_server"
  ours=$(ORB_CLIENT_CONNECTIONS=$threads ORB_TICK_MS=0 "$@" "$bin/call_counts" rate "$server_ior" "$threads" 10000 \
    2>/dev/null || echo "?")
  stop_server
  echo "  omniORB, $threads client thread(s), _non_existent: $rate/s (compare with giop above, payload:0)"
  echo "  ours, the same program (call_counts rate):   $ours/s, $(ratio "$ours" "$rate") of omniORB's"
}

# TLS: round trips per second (one client thread; the rest of the arguments
# prefix the commands, e.g. the CPU pinning) and a 1 MiB echo, ours against
# ours and the peer's against its own, each server TLS only and requiring a
# client certificate, one after the other in this run. The authority, the
# certificates and the password of the peer's encrypted key are made now.
print_tls() {
  [ "$peer_tls_ok" = 1 ] || { echo "  the peer's TLS program could not be built: no TLS figures"; return 0; }
  command -v openssl >/dev/null 2>&1 || { echo "  openssl is missing: no TLS figures"; return 0; }
  local pki=$counts_dir/pki who calls=${BENCH_TLS_CALLS:-20000} echoes=${BENCH_TLS_ECHOES:-200}
  mkdir -m 700 "$pki"
  BENCH_TLS_KEY_PASSWORD=$(openssl rand -hex 24)
  export BENCH_TLS_KEY_PASSWORD
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 1 -subj "/CN=bench" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >"$pki/server.ext"
  for who in server client; do
    openssl req -new "${ec[@]}" -keyout "$pki/$who.key" -out "$pki/$who.csr" -subj "/CN=bench $who" 2>/dev/null
    openssl x509 -req -in "$pki/$who.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
      -out "$pki/$who.pem" $([ "$who" = server ] && echo "-extfile $pki/server.ext") 2>/dev/null
    openssl pkey -in "$pki/$who.key" -aes256 -passout env:BENCH_TLS_KEY_PASSWORD -out "$pki/$who.enc" 2>/dev/null
    cat "$pki/$who.pem" "$pki/$who.enc" >"$pki/$who.both"
  done
  local ours_tls=(ORB_TLS_CA="$pki/ca.pem" ORB_TLS_VERIFY=require)
  local peer_env=(BENCH_TLS_CA="$pki/ca.pem")
  local ours_rate ours_echo peer_rate peer_echo
  start_server env "${ours_tls[@]}" ORB_TLS_LISTEN=127.0.0.1:0 ORB_TLS_ONLY=1 ORB_TLS_CERT="$pki/server.pem" \
    ORB_TLS_KEY="$pki/server.key" "$@" "$bin/tls_bench" server
  ours_rate=$(env "${ours_tls[@]}" ORB_TLS_CERT="$pki/client.pem" ORB_TLS_KEY="$pki/client.key" ORB_TICK_MS=0 \
    "$@" "$bin/tls_bench" rate "$server_ior" 1 "$calls" 2>/dev/null || echo "?")
  ours_echo=$(env "${ours_tls[@]}" ORB_TLS_CERT="$pki/client.pem" ORB_TLS_KEY="$pki/client.key" ORB_TICK_MS=0 \
    "$bin/tls_bench" echo "$server_ior" 1 "$echoes" 2>/dev/null || echo "?")
  stop_server
  start_server env "${peer_env[@]}" BENCH_TLS_KEYFILE="$pki/server.both" "$@" "$peer_tls" server \
    -ORBendPoint giop:ssl:127.0.0.1:
  peer_rate=$(env "${peer_env[@]}" BENCH_TLS_KEYFILE="$pki/client.both" "$@" "$peer_tls" rate "$server_ior" 1 \
    "$calls" 2>/dev/null || echo "?")
  peer_echo=$(env "${peer_env[@]}" BENCH_TLS_KEYFILE="$pki/client.both" "$peer_tls" echo "$server_ior" 1 \
    "$echoes" 2>/dev/null || echo "?")
  stop_server
  unset BENCH_TLS_KEY_PASSWORD
  rm -rf "$pki"
  row "" "ours" "omniORB" "ratio"
  row "TLS round trips/s (ping, one thread)" "$ours_rate" "$peer_rate" "$(ratio "${ours_rate%.*}" "${peer_rate%.*}")"
  row "TLS 1 MiB echo, MB/s each way" "$ours_echo" "$peer_echo" \
    "$(awk -v a="$ours_echo" -v b="$peer_echo" 'BEGIN {if (b + 0 > 0) printf "%.2fx", a / b; else print "-"}')"
}
