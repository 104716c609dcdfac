#!/bin/sh
# Checks a shipped program without running it: what Windows will see when it loads the file.
# Usage: check-exe.sh PATH [VERSION]; the file's name says which program it is, and VERSION
# defaults to the project's version.
set -u

exe=${1:?usage: check-exe.sh PATH [VERSION]}
program=$(basename "$exe" .exe)
here=$(cd "$(dirname "$0")" && pwd)
version=${2:-$(sed -n 's/^project(runrelease VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")}

pick() {
  for tool in "$@"; do
    if command -v "$tool" >/dev/null 2>&1; then
      echo "$tool"
      return 0
    fi
  done
  return 1
}
# The host objdump reads both PE32 and PE32+, so a 64-bit file is named rather than refused.
objdump=$(pick objdump x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump) || { echo "FAIL no objdump"; exit 2; }
windres=$(pick x86_64-w64-mingw32-windres i686-w64-mingw32-windres windres) || { echo "FAIL no windres"; exit 2; }
nm=$(pick nm x86_64-w64-mingw32-nm i686-w64-mingw32-nm) || { echo "FAIL no nm"; exit 2; }

failures=0
check() {
  if [ "$2" = 0 ]; then
    echo "ok   $1"
  else
    echo "FAIL $1${3:+: $3}"
    failures=$((failures + 1))
  fi
}

if [ ! -f "$exe" ]; then
  echo "FAIL $exe: no such file"
  exit 1
fi
program=$(basename "$exe" .exe)

headers=$("$objdump" -p "$exe" 2>&1) || { echo "FAIL $exe is not a PE file: $headers"; exit 1; }
field() { printf '%s\n' "$headers" | awk -v name="$1" '$1 == name { print $2; exit }'; }

magic=$(field Magic)
[ "$magic" = 010b ]; check "PE32, a 32-bit image" $? "Magic $magic"

# holdcheck shows what it finds in the console it is started from; the others never open a window.
subsystem=$(field Subsystem)
if [ "$program" = holdcheck ]; then
  [ "$subsystem" = 00000003 ]; check "subsystem 3, Windows console" $? "Subsystem $subsystem"
else
  [ "$subsystem" = 00000002 ]; check "subsystem 2, Windows GUI: no console window" $? "Subsystem $subsystem"
fi

characteristics=$((0x$(field DllCharacteristics)))
[ $((characteristics & 0x40)) -ne 0 ]; check "DYNAMIC_BASE (ASLR)" $? "DllCharacteristics $characteristics"
[ $((characteristics & 0x100)) -ne 0 ]; check "NX_COMPAT (DEP)" $? "DllCharacteristics $characteristics"

# An image that may be moved needs its base relocations, which some linkers drop from programs.
relocations=$(printf '%s\n' "$headers" | awk '/Base Relocation Directory/ { print $3; exit }')
[ -n "$relocations" ] && [ "$((0x$relocations))" -gt 0 ]; check "base relocations present" $? "size ${relocations:-none}"

# A program's import table is the list of what it does: these functions and nothing else.
case "$program" in
  runrelease) allowed_imports="
ADVAPI32.dll RegCloseKey
ADVAPI32.dll RegDeleteKeyW
ADVAPI32.dll RegEnumKeyExW
ADVAPI32.dll RegOpenKeyExW
ADVAPI32.dll RegQueryValueExA
ADVAPI32.dll RegQueryValueExW
ADVAPI32.dll RegSetValueExA
KERNEL32.dll CloseHandle
KERNEL32.dll CompareStringOrdinal
KERNEL32.dll CreateDirectoryW
KERNEL32.dll CreateFileA
KERNEL32.dll CreateFileW
KERNEL32.dll CreateProcessA
KERNEL32.dll ExitProcess
KERNEL32.dll ExpandEnvironmentStringsA
KERNEL32.dll GetCommandLineA
KERNEL32.dll GetFileAttributesA
KERNEL32.dll GetFileInformationByHandle
KERNEL32.dll GetFinalPathNameByHandleA
KERNEL32.dll GetFullPathNameA
KERNEL32.dll GetLastError
KERNEL32.dll GetNativeSystemInfo
KERNEL32.dll GetProcessHeap
KERNEL32.dll GetStartupInfoA
KERNEL32.dll GetSystemTimeAsFileTime
KERNEL32.dll GetVolumeInformationA
KERNEL32.dll GetVolumePathNameA
KERNEL32.dll HeapAlloc
KERNEL32.dll HeapFree
KERNEL32.dll HeapReAlloc
KERNEL32.dll IsDBCSLeadByte
KERNEL32.dll MultiByteToWideChar
KERNEL32.dll Sleep
KERNEL32.dll WaitForSingleObject" ;;
  takehold) allowed_imports="
ADVAPI32.dll RegCloseKey
ADVAPI32.dll RegCreateKeyExW
ADVAPI32.dll RegDeleteKeyW
ADVAPI32.dll RegEnumKeyExW
ADVAPI32.dll RegOpenKeyExW
ADVAPI32.dll RegQueryValueExA
ADVAPI32.dll RegQueryValueExW
ADVAPI32.dll RegSetValueExA
KERNEL32.dll CloseHandle
KERNEL32.dll CompareStringOrdinal
KERNEL32.dll CreateDirectoryW
KERNEL32.dll CreateFileA
KERNEL32.dll CreateFileW
KERNEL32.dll ExitProcess
KERNEL32.dll ExpandEnvironmentStringsA
KERNEL32.dll GetCommandLineA
KERNEL32.dll GetFileAttributesA
KERNEL32.dll GetFileInformationByHandle
KERNEL32.dll GetFinalPathNameByHandleA
KERNEL32.dll GetFullPathNameA
KERNEL32.dll GetLastError
KERNEL32.dll GetNativeSystemInfo
KERNEL32.dll GetProcessHeap
KERNEL32.dll GetStartupInfoA
KERNEL32.dll GetSystemTimeAsFileTime
KERNEL32.dll GetVolumeInformationA
KERNEL32.dll GetVolumePathNameA
KERNEL32.dll HeapAlloc
KERNEL32.dll HeapFree
KERNEL32.dll HeapReAlloc
KERNEL32.dll IsDBCSLeadByte
KERNEL32.dll MultiByteToWideChar
KERNEL32.dll Sleep" ;;
  holdcheck) allowed_imports="
ADVAPI32.dll RegCloseKey
ADVAPI32.dll RegDeleteKeyW
ADVAPI32.dll RegEnumKeyExW
ADVAPI32.dll RegOpenKeyExW
ADVAPI32.dll RegQueryValueExA
ADVAPI32.dll RegQueryValueExW
ADVAPI32.dll RegSetValueExA
KERNEL32.dll CloseHandle
KERNEL32.dll CompareStringOrdinal
KERNEL32.dll CreateDirectoryW
KERNEL32.dll CreateFileA
KERNEL32.dll CreateFileW
KERNEL32.dll ExitProcess
KERNEL32.dll ExpandEnvironmentStringsA
KERNEL32.dll GetCommandLineA
KERNEL32.dll GetFileAttributesA
KERNEL32.dll GetFileInformationByHandle
KERNEL32.dll GetFinalPathNameByHandleA
KERNEL32.dll GetFullPathNameA
KERNEL32.dll GetLastError
KERNEL32.dll GetNativeSystemInfo
KERNEL32.dll GetProcessHeap
KERNEL32.dll GetStartupInfoA
KERNEL32.dll GetStdHandle
KERNEL32.dll GetSystemTimeAsFileTime
KERNEL32.dll GetVolumeInformationA
KERNEL32.dll GetVolumePathNameA
KERNEL32.dll HeapAlloc
KERNEL32.dll HeapFree
KERNEL32.dll HeapReAlloc
KERNEL32.dll IsDBCSLeadByte
KERNEL32.dll MultiByteToWideChar
KERNEL32.dll Sleep
KERNEL32.dll WriteFile" ;;
  *)
    echo "FAIL $exe: $program is no shipped program, so no import list is known for it"
    exit 1
    ;;
esac

# Every line of a DLL's block is one import, by name or by ordinal, so none can slip past.
imports=$(printf '%s\n' "$headers" | awk '
  /DLL Name:/ { dll = $3; next }
  /vma:.*Member-Name/ { listing = 1; next }
  /^[[:space:]]*$/ { listing = 0; next }
  listing { print dll, $NF }')
dlls=$(printf '%s\n' "$headers" | awk '/DLL Name:/ { print $3 }' | sort -u | tr '\n' ' ')
allowed_dlls=$(printf '%s\n' "$allowed_imports" | awk 'NF { print $1 }' | sort -u | tr '\n' ' ')
[ "$dlls" = "$allowed_dlls" ]; check "imports from ${allowed_dlls% } only" $? "imports from $dlls"
unexpected=$(printf '%s\n' "$imports" | grep -v -x -F -e "$(printf '%s\n' "$allowed_imports" | sed '/^$/d')" | tr '\n' ',')
[ -n "$imports" ] && [ -z "$unexpected" ]; check "imports only the functions the program calls ($(printf '%s\n' "$imports" | wc -l))" $? "also ${unexpected:-nothing imported}"

# A runtime DLL named anywhere in the file (frame registration looks one up by name) means runtime
# code came along.
runtime=$(grep -a -o -i -E 'msvcr[a-z0-9]*\.dll|ucrtbase\.dll|api-ms-win-crt[a-z0-9-]*|libgcc_s[a-z0-9_-]*\.dll|libstdc\+\+[a-z0-9-]*\.dll|libwinpthread[a-z0-9-]*\.dll|mingwm10\.dll' "$exe" | sort -u | tr '\n' ' ')
[ -z "$runtime" ]; check "names no runtime DLL" $? "$runtime"

size=$(wc -c <"$exe" | tr -d ' ')
[ "$size" -le 24576 ]; check "size $size bytes, at most 24 KiB" $?

symbols=$("$nm" "$exe" 2>&1 | grep -v -c 'no symbols')
[ "$symbols" -eq 0 ]; check "stripped" $? "$symbols symbols"

# Neither a link time nor a path of the building machine: two builds of one commit give the
# same bytes.
pe=$(od -A n -t u4 -j 60 -N 4 "$exe" | tr -d ' ')
stamp=$(od -A n -t x4 -j $((pe + 8)) -N 4 "$exe" | tr -d ' ')
[ "$stamp" = 00000000 ]; check "no link time in the header" $? "TimeDateStamp 0x$stamp"
root=$(cd "$here/.." && pwd)
built_in=$(cd "$(dirname "$exe")/.." && pwd)
! grep -a -q -F -e "$root" -e "$built_in" "$exe"; check "no build path inside" $?

resources=$("$windres" -J coff -O rc -i "$exe" 2>/dev/null)
has() { printf '%s\n' "$resources" | grep -q -F -e "$1"; }
# The application manifest is resource 1 of type 24; windres prints its text as C strings, one
# line each. Its comments are dropped, so that only what Windows reads is looked at.
manifest=$(printf '%s\n' "$resources" | awk '
  /^1 24 / { inside = 1; next }
  inside && /^END/ { exit }
  inside && /^ *"/ { sub(/^ *"/, ""); sub(/"$/, ""); gsub(/""/, "\""); sub(/\\n$/, ""); print }' |
  tr '\n' ' ' | sed 's/<!--\([^-]\|-[^-]\)*-->//g')
[ -n "$manifest" ]; check "application manifest resource" $?
# Started from the app list, Windows elevates a program that requires administrator before it
# runs; one that does not would run with the user's filtered token, and its release would fail.
attribute() { printf '%s\n' "$2" | sed -n "s/.*[[:space:]]$1=[\"']\([^\"']*\)[\"'].*/\1/p"; }
elements=$(printf '%s\n' "$manifest" | grep -o '<requestedExecutionLevel[^>]*>')
level=$(attribute level "$elements")
ui_access=$(attribute uiAccess "$elements")
[ "$(printf '%s\n' "$elements" | grep -c .)" -eq 1 ] && [ "$level" = requireAdministrator ] && [ "$ui_access" = false ]
check "manifest asks for requireAdministrator, without uiAccess" $? "$(printf '%s\n' "$elements" | grep -c .) requestedExecutionLevel, level ${level:-none}, uiAccess ${ui_access:-none}"
printf '%s\n' "$manifest" | grep -q '<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">'
check "manifest's trustInfo in the namespace Windows reads" $?
missing=""
for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
          4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
          8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  printf '%s\n' "$manifest" | grep -q -F "{$os}" || missing="$missing $os"
done
[ -z "$missing" ]; check "manifest supports Vista, 7, 8, 8.1, 10/11" $? "missing$missing"
has "VALUE \"ProductName\", \"$program\""; check "version resource names the product $program" $?
has "VALUE \"OriginalFilename\", \"$program.exe\""; check "version resource names the file $program.exe" $?
has "VALUE \"ProductVersion\", \"$version\"" && has "FILEVERSION $(echo "$version" | sed 's/\./, /g'), 0"
check "version resource says $version" $?

echo "$failures failed"
[ "$failures" -eq 0 ]
