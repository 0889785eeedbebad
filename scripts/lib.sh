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
