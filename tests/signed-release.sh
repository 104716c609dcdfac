#!/usr/bin/env bash
# Signs the release with a throwaway code-signing certificate made here, through
# scripts/release --twice, which builds and signs every program twice and wants the same bytes,
# and again from a PKCS#12 file, which must give the same files. Then checks each signed exe in
# dist/: its signature verifies against that certificate and says SHA-256, the program's name and
# the release's fixed signing time; without it, it is the unsigned exe the 32-bit build made,
# byte for byte; it is within 24 KiB. With --wine the signed runrelease.exe and takehold.exe run
# the scenario table under Wine, in the 32-bit build's prefix.
# Leaves dist/ signed with a certificate nobody trusts: run scripts/release afterwards.
# Usage: tests/signed-release.sh [--wine]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages "${SIGN_PACKAGES[@]}"

wine=0
case "${1:-}" in
  "") ;;
  --wine) wine=1 ;;
  *) echo "usage: tests/signed-release.sh [--wine]" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# RSA, whose signatures are the same for the same bytes and key.
openssl req -x509 -newkey rsa:3072 -nodes -days 1 -subj "/CN=runrelease throwaway signer" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
scripts/release --twice --cert "$work/cert.pem" --key "$work/key.pem"

fail() {
  echo "FAIL $1" >&2
  exit 1
}
# The same key in a PKCS#12 file, read with its password, must give the same files.
mkdir "$work/pem"
cp dist/*.exe "$work/pem/"
export RUNRELEASE_SIGN_PASSWORD="throwaway pass phrase"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" -passout env:RUNRELEASE_SIGN_PASSWORD
scripts/release --pkcs12 "$work/signer.p12" >/dev/null
for signed in "$work"/pem/*.exe; do
  cmp "$signed" "dist/$(basename "$signed")" || fail "$(basename "$signed"): signed from the PKCS#12 file, it differs"
done
echo "ok   the same key from a PKCS#12 file with a password gave the same files"
for signed in dist/*.exe; do
  name=$(basename "$signed")
  if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$signed" >"$work/verify.txt" 2>&1; then
    cat "$work/verify.txt"
    fail "$name: its signature does not verify against the throwaway certificate"
  fi
  # dist/ is dated at the release's fixed time, which is also the signing time.
  signing_time=$(LC_ALL=C date -u -d "@$(stat -c %Y "$signed")" '+%b %e %H:%M:%S %Y GMT')
  for said in "Message digest algorithm *: SHA256" "Text description: ${name%.exe}\$" "Signing time: $signing_time\$"; do
    grep -q -e "$said" "$work/verify.txt" || { cat "$work/verify.txt"; fail "$name: its signature does not say $said"; }
  done
  echo "ok   $name: its signature verifies against the throwaway certificate, with SHA-256, its name and the signing time $signing_time"

  osslsigncode remove-signature -in "$signed" -out "$work/$name" >/dev/null
  cmp "$work/$name" "build/win32/bin/$name" || fail "$name: without its signature it is not the exe the 32-bit build made"
  echo "ok   $name: without its signature it is the exe the 32-bit build made"

  size=$(wc -c <"$signed")
  [ "$size" -le 24576 ] || fail "$name: signed, it is $size bytes, over 24 KiB"
  echo "ok   $name: signed, it is $size bytes, within 24 KiB"
done

if [ "$wine" = 1 ]; then
  # The scenario driver runs the programs beside itself: here, the signed ones.
  mkdir "$work/wine"
  cp build/win32/bin/e2e_tests.exe build/win32/bin/e2e_child.exe build/win32/bin/runrelease-faults.exe \
    build/win32/bin/takehold-faults.exe dist/runrelease.exe dist/takehold.exe "$work/wine/"
  prefix=$(pwd)/build/win32/wineprefix
  sh tests/wine/prefix.sh start "$prefix"
  status=0
  WINEPREFIX=$prefix RUNRELEASE_WINE=/usr/lib/wine/wine sh tests/wine/run-under-wine.sh "$work/wine/e2e_tests.exe" >"$work/wine.txt" || status=$?
  sh tests/wine/prefix.sh stop "$prefix"
  [ "$status" -eq 0 ] || { cat "$work/wine.txt"; fail "the signed programs failed the scenario table under Wine"; }
  echo "ok   the signed runrelease.exe and takehold.exe passed the scenario table under Wine: $(grep -c '^\[       OK \]' "$work/wine.txt") scenarios"
fi
