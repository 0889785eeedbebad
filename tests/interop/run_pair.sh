#!/usr/bin/env bash
# Runs one interop pair: starts SERVER with the ORB options of its kind on
# 127.0.0.1 with a port the system picks, runs CLIENT against its IOR (the
# client stops the server at its end) and exits 0 only if every case passed
# and the server stopped cleanly.
#   run_pair.sh ours|peer SERVER CLIENT [CLIENT-ARGUMENT...]
# (the client arguments follow the IOR file on the client's command line)
set -uo pipefail
kind=$1; server=$2; client=$3; shift 3; client_args=("$@")
# ours-tls and peer-tls: the same over TLS only, with a scratch authority
# and certificates (server for 127.0.0.1, client) that both sides trust
# and present: our programs read ORB_TLS_*, the peer's INTEROP_TLS_*
# (interop_tls.h).
work=$(mktemp -d); pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
case "$kind" in
  ours) orb_args=(-ORBListen 127.0.0.1:0) ;;
  peer) orb_args=(-ORBendPoint giop:tcp:127.0.0.1:) ;;
  ours-tls) orb_args=(-ORBListenTLS 127.0.0.1:0 -ORBTLSOnly 1) ;;
  peer-tls) orb_args=(-ORBendPoint giop:ssl:127.0.0.1:) ;;
  *) echo "unknown server kind $kind"; exit 2 ;;
esac
if [[ $kind == *-tls ]]; then
  INTEROP_TLS_KEY_PASSWORD=$(openssl rand -hex 24); export INTEROP_TLS_KEY_PASSWORD
  pki() { openssl "$@" >/dev/null 2>&1 || { echo "openssl $1 failed"; exit 1; }; }
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  pki req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj "/CN=interop authority"
  echo "subjectAltName=IP:127.0.0.1" >"$work/server.ext"
  for who in server client; do
    pki req -new "${ec[@]}" -keyout "$work/$who.key" -out "$work/$who.csr" -subj "/CN=interop $who"
    ext=(); [ "$who" = server ] && ext=(-extfile "$work/server.ext")
    pki x509 -req -in "$work/$who.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
      -days 2 -out "$work/$who.pem" "${ext[@]}"
    # The peer reads only an encrypted key: a password made now, handed
    # over in the environment, never on a command line.
    openssl pkey -in "$work/$who.key" -aes256 -passout env:INTEROP_TLS_KEY_PASSWORD \
      -out "$work/$who.enc.key" || { echo "openssl pkey failed"; exit 1; }
    cat "$work/$who.pem" "$work/$who.enc.key" >"$work/$who.both.pem"
  done
  chmod 600 "$work"/*.key "$work"/*.both.pem
  export ORB_TLS_CA=$work/ca.pem ORB_TLS_VERIFY=require INTEROP_TLS_CA=$work/ca.pem
fi
# Each side's own certificate: the server's for the server, the client's for
# the client.
as_side() { # server|client command...
  local who=$1; shift
  if [[ $kind == *-tls ]]; then
    ORB_TLS_CERT=$work/$who.pem ORB_TLS_KEY=$work/$who.key INTEROP_TLS_KEYFILE=$work/$who.both.pem "$@"
  else
    "$@"
  fi
}
# Under the leak checker, what the peer ORB's libraries keep at exit is
# theirs (peer_leaks.supp).
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/peer_leaks.supp"
# The peer ORB reads no configuration file of the machine's.
export OMNIORB_CONFIG=$work/omniORB.cfg
: >"$OMNIORB_CONFIG"
as_side server "$server" --ior-file "$work/ior" "${orb_args[@]}" >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/ior" ] && break; sleep 0.1; done
if [ ! -s "$work/ior" ]; then
  echo "server did not start"; cat "$work/server.log"; exit 1
fi
as_side client timeout 120 "$client" "$work/ior" "${client_args[@]}"; client_rc=$?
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
