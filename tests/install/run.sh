#!/usr/bin/env bash
# Installs the built project into a scratch prefix, then configures, builds and
# runs a program outside the tree that finds it with find_package(orbpoa), and
# the same program built with the flags of the pkg-config file orbpoa.pc (its
# IDL compiled by the installed orbpoa-idl), and runs the installed tools.
set -euo pipefail
build=$1; src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/build/consumer"
pc_dir=$(dirname "$(find "$work/prefix" -name orbpoa.pc | head -n 1)")
# The installed orbpoa-idl, run by hand, gives the pkg-config build hello.h.
mkdir "$work/gen"
"$work/prefix/bin/orbpoa-idl" -o "$work/gen" "$src/hello.idl"
c++ -std=c++17 -I"$work/gen" "$src/consumer.cpp" "$work/gen/hello.cpp" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs orbpoa orbpoa-cosnaming)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/consumer_pc"
# The tools run from the prefix, finding the libraries beside them.
for tool in orbpoa-ior orbpoa-names orbpoa-ping; do
  "$work/prefix/bin/$tool" --help | head -n 1 | grep -q "^usage: $tool" || { echo "$tool --help failed" >&2; exit 1; }
done
"$work/prefix/bin/orbpoa-ior" corbaloc::127.0.0.1:2809/NameService | grep -q "text: NameService"
