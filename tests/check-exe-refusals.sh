#!/bin/sh
# check-exe.sh must refuse what Windows would not elevate when the app list starts it: a copy of
# the shipped exe whose manifest asks for another level or for uiAccess, changed in place to the
# same length, must fail on the manifest line and on nothing else; a program with no manifest must
# fail on it too. The unchanged copy must pass, so that the copying itself is not what fails.
# Usage: check-exe-refusals.sh SHIPPED_EXE UNMANIFESTED_EXE
set -u
shipped=${1:?usage: check-exe-refusals.sh SHIPPED_EXE UNMANIFESTED_EXE}
unmanifested=${2:?usage: check-exe-refusals.sh SHIPPED_EXE UNMANIFESTED_EXE}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
level_line="manifest asks for requireAdministrator, without uiAccess"

# expect LABEL FILE STATUS LINE...: check-exe.sh on FILE must end with STATUS (0, or 1 for a
# failure) and print every LINE as a whole line.
expect() {
  label=$1 file=$2 wanted=$3
  shift 3
  output=$(sh "$here/check-exe.sh" "$file" 2>&1)
  status=$?
  verdict=ok
  [ "$status" = "$wanted" ] || verdict=FAIL
  for line in "$@"; do
    printf '%s\n' "$output" | grep -q -x -F -e "$line" || verdict="FAIL (no line \"$line\")"
  done
  echo "$verdict $label"
  if [ "$verdict" != ok ]; then
    printf '%s\n' "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# Each row: what it is | text of the shipped manifest | what replaces it, padded with blanks to
# the same length | the one line that must fail, or nothing when the copy must pass.
row=0
while IFS='|' read -r label from to failing; do
  row=$((row + 1))
  mkdir "$work/$row"
  copy=$work/$row/runrelease.exe
  cp "$shipped" "$copy"
  if [ -n "$from" ]; then
    to=$(printf "%-${#from}s" "$to")
    FROM=$from TO=$to perl -0777 -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g or die "no $ENV{FROM}\n"' "$copy"
  fi
  if [ -z "$failing" ]; then
    expect "$label" "$copy" 0 "0 failed"
  else
    expect "$label" "$copy" 1 "FAIL $level_line: $failing" "1 failed"
  fi
done <<'EOF'
the shipped exe, copied|||
asInvoker, the level of earlier releases|level="requireAdministrator"|level="asInvoker"|1 requestedExecutionLevel, level asInvoker, uiAccess false
highestAvailable|level="requireAdministrator"|level="highestAvailable"|1 requestedExecutionLevel, level highestAvailable, uiAccess false
uiAccess true|uiAccess="false"|uiAccess="true"|1 requestedExecutionLevel, level requireAdministrator, uiAccess true
EOF

mkdir "$work/none"
cp "$unmanifested" "$work/none/runrelease.exe"
expect "a program without a manifest" "$work/none/runrelease.exe" 1 "FAIL application manifest resource" \
  "FAIL $level_line: 0 requestedExecutionLevel, level none, uiAccess none"

mkdir "$work/other"
cp "$shipped" "$work/other/renamed.exe"
expect "a program that is not shipped has no import list" "$work/other/renamed.exe" 1 \
  "FAIL $work/other/renamed.exe: renamed is no shipped program, so no import list is known for it"

echo "$failures failed"
[ "$failures" -eq 0 ]
