#!/usr/bin/env bash
# omniNames on a free port with a scratch data directory, our bank_server
# binding bank/branch-1 in it, and the peer ORB's client finding that object
# by a corbaname URL and through its -ORBInitRef NameService. Exits 0 only
# if the client's every step was right.
#   run_naming.sh BANK_SERVER PEER_CLIENT
set -uo pipefail
server=$1; client=$2
. "$(dirname "$0")/../../../scripts/lib.sh"
work=$(mktemp -d); pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
# The peer ORB reads no configuration file of the machine's.
export OMNIORB_CONFIG=$work/omniORB.cfg
: >"$OMNIORB_CONFIG"
mkdir "$work/names"
start_omninames "$work/names" 127.0.0.1 || { echo "omniNames did not start"; cat "$work/names/omninames.log"; exit 1; }
pids+=("$NAMES_PID")
port=$NAMES_PORT
naming="NameService=corbaloc::127.0.0.1:$port/NameService"
"$server" --listen 127.0.0.1:0 --name bank/branch-1 --ior-file "$work/ior" -ORBInitRef "$naming" \
  >"$work/server.log" 2>&1 &
pids+=($!)
# At most 30 s: a loaded machine starts programs slowly.
for _ in $(seq 1 300); do grep -q "bound as" "$work/server.log" && break; sleep 0.1; done
grep -q "bound as" "$work/server.log" || { echo "server did not bind"; cat "$work/server.log"; exit 1; }
timeout 60 "$client" "127.0.0.1:$port" -ORBInitRef "$naming"; rc=$?
echo "---- server output"; cat "$work/server.log"
echo "---- client exit $rc"
exit "$rc"
