# Sourced by the scripts that serve a signed build to the installer under a temporary host root
# (scripts/demo-install.sh, scripts/bench-install-timeline.sh). With R (the host root), work (a
# folder for the keys), build (the release tree) and TRUST_NAME (the certificates' name) set, it
# makes a certificate authority, the trust anchor for code signatures and for TLS
# (R/etc/kelv/trust/ca.pem and R/etc/kelv/host.json), a code-signing leaf (work/signer.pem) and
# the server certificate of 127.0.0.1 (work/server.pem), defines sign FILE, which signs a program
# with the leaf, and copies the release tree's installer application into work, signed
# (installer: its program).

ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Kelv $TRUST_NAME Root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
certify() {  # name, common name, extensions
  printf '%b' "$3" >"$work/$1.ext"
  ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$1.key" \
    -out "$work/$1.csr" -subj "/CN=$2"
  ossl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/$1.ext" -out "$work/$1.pem"
}
certify signer "Kelv $TRUST_NAME Signer" \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
certify server 127.0.0.1 \
  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n"
mkdir -p "$R/etc/kelv/trust"
cp "$work/ca.pem" "$R/etc/kelv/trust/ca.pem"
printf '{"tls_ca_file": "%s"}\n' "$R/etc/kelv/trust/ca.pem" >"$R/etc/kelv/host.json"
sign() { "$build/compat/security/kelv-codesign" --cert "$work/signer.pem" --key "$work/signer.key" "$1"; }

app="$(dirname "$(dirname "$(dirname "$(find "$build/frontends/dalvo_installer/osx/src" \
  -path '*PilvexInstaller.app/Contents/MacOS/kelvpilvex_installer' | head -1)")")")"
cp -r "$app" "$work/"
installer="$work/PilvexInstaller.app/Contents/MacOS/kelvpilvex_installer"
sign "$installer"
