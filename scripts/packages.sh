# Sourced by the scripts: installs the Debian packages named in its arguments when one is
# missing, as root; otherwise prints the line that installs them and stops. A package of another
# architecture (name:i386) first adds that architecture to dpkg.
require_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local architectures
  architectures=$(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u)
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    for architecture in $architectures; do
      echo "  sudo dpkg --add-architecture $architecture" >&2
    done
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  for architecture in $architectures; do
    dpkg --print-foreign-architectures | grep -q -x "$architecture" || dpkg --add-architecture "$architecture"
  done
  echo "installing ${missing[*]}" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Whether this machine's kernel runs 32-bit x86 programs: a static i386 program that only exits
# is made with the host's binutils and run. Some kernels are built without that support, so it
# is tried, never guessed from uname.
runs_32bit_programs() {
  local folder status
  folder=$(mktemp -d)
  printf '.globl _start\n_start:\n  movl $1, %%eax\n  movl $32, %%ebx\n  int $0x80\n' >"$folder/exit.s"
  status=1
  if as --32 -o "$folder/exit.o" "$folder/exit.s" 2>/dev/null && ld -m elf_i386 -o "$folder/exit" "$folder/exit.o" 2>/dev/null; then
    "$folder/exit" 2>/dev/null
    [ $? -eq 32 ] && status=0
  fi
  rm -rf "$folder"
  return $status
}

HOST_PACKAGES=(g++ cmake make googletest)
# The shipped 32-bit program alone, and everything the Windows builds and their tests need; the
# 32-bit programs run under Wine's 32-bit loader, where the kernel runs them.
SHIPPED_PACKAGES=(cmake make g++-mingw-w64-i686-posix binutils-mingw-w64-i686)
# The installer tools that the 32-bit build makes the example products with.
EXAMPLE_PACKAGES=(nsis wixl msitools)
WINDOWS_PACKAGES=("${SHIPPED_PACKAGES[@]}" "${EXAMPLE_PACKAGES[@]}" googletest g++-mingw-w64-x86-64-posix wine wine64)
WINE32_PACKAGES=(wine32:i386)
CHECK_PACKAGES=(clang clang-format clang-tidy libclang-rt-14-dev)
# Signing the release, and the throwaway certificate the tests sign it with.
SIGN_PACKAGES=(osslsigncode openssl)
