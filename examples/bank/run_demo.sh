#!/usr/bin/env bash
# Starts bank_server on 127.0.0.1, runs bank_client against it, prints both
# sides' transcripts and exits 0 only if every step gave the expected result
# and the server stopped cleanly.
set -uo pipefail
server=$1; client=$2
work=$(mktemp -d); pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$server" --listen 127.0.0.1:0 --ior-file "$work/bank.ior" --idle 30 >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/bank.ior" ] && break; sleep 0.1; done
if [ ! -s "$work/bank.ior" ]; then
  echo "server did not start"; cat "$work/server.log"; exit 1
fi
echo "---- a client that goes away without closing its account"
"$client" "$work/bank.ior" --vanish carol; vanish_rc=$?
# The server's disconnect callback releases carol's account; the next tick
# deletes it.
sleep 1.5
echo "---- the main client"
"$client" "$work/bank.ior" --shutdown; client_rc=$?
[ "$vanish_rc" -eq 0 ] || client_rc=$vanish_rc
server_rc=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "server did not stop"; server_rc=1
else
  wait "$pid"; server_rc=$?
fi
pid=
echo "---- server transcript"
cat "$work/server.log"
echo "---- client exit $client_rc, server exit $server_rc"
[ "$client_rc" -eq 0 ] && [ "$server_rc" -eq 0 ]
