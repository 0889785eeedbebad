# Shared helpers of the project's scripts.
ensure_packages() {
  local need=()
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || need+=(googletest libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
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
