# Sourced by scripts/bench: large arguments and results (bulk/bulk.idl),
# the same client and server sources built against this ORB and the peer
# ORB, in interleaved rounds (ours, the peer's, plain TCP for each case in
# turn), BULK_ROUNDS of them (default 3); the median of each is printed in
# MB/s of payload with ours ÷ the peer's and ours ÷ plain TCP (the last case
# puts 1,000 records into an any, sends it there and back and takes them out
# of the any that comes back). Then the
# server's peak memory during 8 MiB echoes, over the payload.
bulk_bin=${bulk_bin:-build-bench/bench/bulk_pipe}
bulk_peer=build-bench/peer/bulk_pipe
bulk_peer_args=(-ORBgiopMaxMsgSize 67108864 -ORBendPoint giop:tcp:127.0.0.1:)

build_bulk_peer() {
  bulk_peer_ok=0
  command -v omniidl >/dev/null 2>&1 && [ -f /usr/include/omniORB4/CORBA.h ] || return 0
  mkdir -p build-bench/peer
  if [ ! -x "$bulk_peer" ] || [ bench/bulk/bulk_pipe.cpp -nt "$bulk_peer" ] || [ bench/bulk/bulk.idl -nt "$bulk_peer" ]; then
    (cd build-bench/peer && omniidl -bcxx -Wba -Wbh=.h -Wbs=SK.cc ../../bench/bulk/bulk.idl) &&
      g++ -O2 -std=c++17 -DBULK_PEER -Ibuild-bench/peer bench/bulk/bulk_pipe.cpp build-bench/peer/bulkSK.cc \
        build-bench/peer/bulkDynSK.cc -o "$bulk_peer" -lomniDynamic4 -lomniORB4 -lomnithread -lpthread || return 0
  fi
  bulk_peer_ok=1
}

# The median of the numbers given ("?" among them sorts first).
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR ? v[int((NR + 1) / 2)] : "?")}'; }

fratio() { # a b
  [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ && "$2" -gt 0 ]] || { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}

print_bulk() {
  local cases=("echo 1024 1024" "echo 65536 65536" "echo 1048576 1048576" "echo 8388608 8388608"
               "take 8388608 -" "twice 131072 -" "table 10000 -" "any 1000 -")
  local labels=("sequence<octet> echo, 1 KiB" "sequence<octet> echo, 64 KiB" "sequence<octet> echo, 1 MiB"
                "sequence<octet> echo, 8 MiB" "sequence<octet> one way in, 8 MiB"
                "sequence<double> x2, 128 Ki elements" "sequence<Record>, 10,000"
                "sequence<Record> in an any, 1,000")
  local rounds=${BULK_ROUNDS:-3} r i ours_ior peer_ior tcp_port
  build_bulk_peer
  declare -A got
  for ((r = 0; r < rounds; ++r)); do
    for i in "${!cases[@]}"; do
      read -r what size tcp <<<"${cases[$i]}"
      start_server "$@" "$bulk_bin" server
      got[$i,o]+=" $("$@" "$bulk_bin" client "$server_ior" "$what" "$size" 2>/dev/null || echo "?")"
      stop_server
      if [ "$bulk_peer_ok" = 1 ]; then
        start_server "$@" "$bulk_peer" server "${bulk_peer_args[@]}"
        got[$i,p]+=" $("$@" "$bulk_peer" client "$server_ior" "$what" "$size" "${bulk_peer_args[@]}" 2>/dev/null || echo "?")"
        stop_server
      fi
      if [ "$tcp" != - ]; then
        start_server "$@" "$bulk_bin" tcp-server
        got[$i,t]+=" $("$@" "$bulk_bin" tcp "$server_ior" "$tcp" 2>/dev/null || echo "?")"
        stop_server
      fi
    done
  done
  printf '  %-38s %9s %9s %9s %8s %8s\n' "MB/s, median of $rounds" ours omniORB "TCP" "÷omni" "÷TCP"
  for i in "${!cases[@]}"; do
    local o p t
    o=$(median ${got[$i,o]})
    p=$(median ${got[$i,p]:-?})
    t=$(median ${got[$i,t]:-?})
    [[ "$t" =~ ^[0-9]+$ ]] || t=-
    [[ "$p" =~ ^[0-9]+$ ]] || p=-
    printf '  %-38s %9s %9s %9s %8s %8s\n' "${labels[$i]}" "$o" "$p" "$t" "$(fratio "$o" "$p")" "$(fratio "$o" "$t")"
  done
  # Peak resident memory of a fresh server over 8 MiB echoes, less what it
  # held before the first, over the payload of the one call in flight.
  local before peak
  start_server "$@" "$bulk_bin" server
  before=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  BULK_SECONDS=0.5 "$@" "$bulk_bin" client "$server_ior" echo 8388608 >/dev/null 2>&1 || true
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
  stop_server
  awk -v b="$before" -v p="$peak" 'BEGIN {printf "  server peak memory during 8 MiB echoes: %.1f MiB above its start, %.2f x the payload\n", (p - b) / 1024, (p - b) / 8192}'
}
