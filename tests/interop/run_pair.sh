#!/usr/bin/env bash
# Runs one interop pair: starts SERVER with the ORB options of its kind on
# 127.0.0.1 with a port the system picks, runs CLIENT against its IOR (the
# client stops the server at its end) and exits 0 only if every case passed
# and the server stopped cleanly.
#   run_pair.sh ours|peer SERVER CLIENT
set -uo pipefail
kind=$1; server=$2; client=$3
case "$kind" in
  ours) orb_args=(-ORBListen 127.0.0.1:0) ;;
  peer) orb_args=(-ORBendPoint giop:tcp:127.0.0.1:) ;;
  *) echo "unknown server kind $kind"; exit 2 ;;
esac
work=$(mktemp -d); pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
# The peer ORB reads no configuration file of the machine's.
export OMNIORB_CONFIG=$work/omniORB.cfg
: >"$OMNIORB_CONFIG"
"$server" --ior-file "$work/ior" "${orb_args[@]}" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/ior" ] && break; sleep 0.1; done
if [ ! -s "$work/ior" ]; then
  echo "server did not start"; cat "$work/server.log"; exit 1
fi
timeout 120 "$client" "$work/ior"; client_rc=$?
server_rc=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "server did not stop"; server_rc=1
else
  wait "$pid"; server_rc=$?
fi
pid=
if [ -s "$work/server.log" ]; then echo "---- server output"; cat "$work/server.log"; fi
echo "---- client exit $client_rc, server exit $server_rc"
[ "$client_rc" -eq 0 ] && [ "$server_rc" -eq 0 ]
