#!/bin/sh
# Runs router_proxy_benchmark with its echo peer signed by a throw-away test authority, in a
# host root of its own; removes both at the end.
#
#   router/benchmarks/run_proxy_benchmark.sh build/bench [benchmark options]
set -eu
build=${1:-build/bench}
[ $# -gt 0 ] && shift
program="$build/router/benchmarks/router_proxy_benchmark"
codesign="$build/compat/security/kelv-codesign"
work=$(mktemp -d /tmp/kelv-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/etc/kelv/trust" "$root/var/root" "$root/tmp" "$work/ca"
chmod 1777 "$root/tmp"
ca="$work/ca"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$ca/ca.key" -out "$ca/ca.pem" -subj '/CN=Kelv Bench Root' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$ca/leaf.ext"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca/leaf.key" \
  -out "$ca/leaf.csr" -subj '/CN=Developer: Kelvora Bench (B1)' 2>/dev/null
openssl x509 -req -in "$ca/leaf.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
  -CAserial "$ca/serial" -days 2 -extfile "$ca/leaf.ext" -out "$ca/leaf.pem" 2>/dev/null
cp "$ca/ca.pem" "$root/etc/kelv/trust/ca.pem"
cp "$program" "$work/peer"
"$codesign" --cert "$ca/leaf.pem" --key "$ca/leaf.key" "$work/peer"
KELV_HOST_ROOT="$root" KELV_PROXY_BENCH_PEER="$work/peer" "$program" "$@"
