# Sourced by the Wine scripts: Wine quiet, with no desktop menu entries and no offer to fetch the
# .NET and HTML runtimes. $wine64 makes the 64-bit prefix, as 64-bit Windows is; $wine runs the
# programs, through the loader of their own bitness (RUNRELEASE_WINE), so that a 32-bit program
# runs as it does on 64-bit Windows, in the 32-bit registry view.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
wine64=/usr/lib/wine/wine64
wine=${RUNRELEASE_WINE:-$wine64}
