#!/bin/sh
# Runs a cross-built Windows executable under Wine, in the Wine prefix given as first argument
# (the build's own, so that no run ever touches the user's ~/.wine). Quiet and without the Mono and
# Gecko installers that a new prefix would otherwise offer.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
if [ -x /usr/lib/wine/wine64 ]; then
    exec /usr/lib/wine/wine64 "$@"
fi
exec wine "$@"
