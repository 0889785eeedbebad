#!/bin/sh
# Compiles every standard service IDL file of the omniorb-idl package that
# the peer ORB's own compiler accepts (found here, not listed) with
# orbpoa-idl, given only -I <the COS folder> (orbpoa-idl's own orb.idl
# serves #include <orb.idl>), then compiles the C++ it writes.
#   compile_cos.sh ORBPOA_IDL CXX INCLUDE_DIR...
set -u
idl_compiler=$1
cxx=$2
shift 2
flags="-std=c++17 -c -O0 -w"
for dir in "$@"; do flags="$flags -I$dir"; done

cos=$(dpkg -L omniorb-idl 2>/dev/null | grep '/COS/[^/]*\.idl$' | head -1)
cos=${cos%/*}
[ -n "$cos" ] || cos=/usr/share/idl/omniORB/COS
[ -d "$cos" ] || { echo "no COS IDL folder (package omniorb-idl)"; exit 1; }
root=${cos%/*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/peer" "$work/ours"

accepted=0
failed=0
for idl in "$cos"/*.idl; do
  # The peer compiler reads its own orb.idl from its IDL folder.
  # (Its compiler dies on some files: those count as not accepted.)
  sh -c 'cd "$1" && exec omniidl -bcxx -I"$2" -I"$3" "$4"' _ "$work/peer" "$root" "$cos" "$idl" \
    >/dev/null 2>&1 </dev/null || continue
  accepted=$((accepted + 1))
  if ! "$idl_compiler" -I "$cos" -o "$work/ours" "$idl" >"$work/log" 2>&1; then
    echo "orbpoa-idl refused $(basename "$idl"):"
    cat "$work/log"
    failed=$((failed + 1))
  fi
done
[ "$accepted" -gt 0 ] || { echo "the peer compiler accepted none of $cos"; exit 1; }
echo "$accepted files the peer compiler accepts; orbpoa-idl refused $failed"

cd "$work/ours" || exit 1
ls *.cpp | xargs -P4 -I{} sh -c "$cxx $flags -I. {} -o {}.o 2>{}.err || echo '{}' >> failed_cxx"
if [ -s failed_cxx ]; then
  for f in $(cat failed_cxx); do
    echo "the C++ of $f does not compile:"
    head -20 "$f.err"
  done
  exit 1
fi
[ "$failed" -eq 0 ]
