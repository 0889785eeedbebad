# Shared helpers of the project's scripts.
ensure_packages() {
  local need=()
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || need+=(googletest libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  # The IDL compiler runs this front end (preprocessor, parser) with our own
  # back end; the standard IDL files (CosNaming) come from omniorb-idl.
  command -v omniidl >/dev/null 2>&1 || need+=(omniidl)
  # TLS beneath IIOP is OpenSSL's; the tests and scripts/cluster --tls make
  # their certificates with its command.
  [ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
  command -v openssl >/dev/null 2>&1 || need+=(openssl)
  [ -d /usr/share/idl/omniORB ] || need+=(omniorb-idl)
  # Test-only: a peer ORB for the interop tests and its naming server.
  [ -f /usr/include/omniORB4/CORBA.h ] || need+=(libomniorb4-dev)
  command -v omniNames >/dev/null 2>&1 || need+=(omniorb-nameserver)
  command -v ip >/dev/null 2>&1 || need+=(iproute2)
  # The installed-package test also builds a program through orbpoa.pc.
  command -v pkg-config >/dev/null 2>&1 || need+=(pkgconf)
  # scripts/bench counts instructions per call under callgrind.
  command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
  if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "installing: ${need[*]}"
      DEBIAN_FRONTEND=noninteractive apt-get update -q
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
    else
      echo "missing packages: ${need[*]} (run as root to install them)" >&2
      exit 1
    fi
  fi
}

# A TCP port on which nothing listens now (for servers that must be told a
# port before they start, such as omniNames).
free_tcp_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( (RANDOM % 30000) + 20000 ))
    if ! ss -Htln 2>/dev/null | awk '{print $4}' | grep -q ":$p\$"; then echo "$p"; return 0; fi
  done
  return 1
}

# Waits (at most 30 s) until HOST accepts TCP connections on PORT.
wait_tcp_port() {
  local host=$1 port=$2
  for _ in $(seq 1 300); do
    if timeout 1 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts omniNames on ADDR with the scratch data directory DIR (its output
# goes to DIR/omninames.log) on a free port; a port taken meanwhile by
# another program makes it try another one, three times at most. Sets
# NAMES_PORT and NAMES_PID; fails when it does not come up. Run it as
# `start_omninames DIR ADDR [COMMAND-PREFIX...]`, e.g. with "ip netns exec NS".
start_omninames() {
  local dir=$1 addr=$2 port
  shift 2
  for _ in 1 2 3; do
    port=$(free_tcp_port) || return 1
    "$@" omniNames -start "$port" -always -datadir "$dir" -ORBendPoint "giop:tcp:$addr:$port" \
      >>"$dir/omninames.log" 2>&1 &
    NAMES_PID=$!
    for _ in $(seq 1 300); do
      kill -0 "$NAMES_PID" 2>/dev/null || break
      if timeout 1 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$addr" "$port" 2>/dev/null; then
        NAMES_PORT=$port
        return 0
      fi
      sleep 0.1
    done
    kill "$NAMES_PID" 2>/dev/null
    wait "$NAMES_PID" 2>/dev/null
  done
  return 1
}
