#!/usr/bin/env bash
# Installs what is missing, builds the window and its helper, and starts the window in its working
# folder (which holds the state files and the two images the window shows) as the user who runs this
# script, with the built zandrel-helper holding the network rights:
#   - as root (also through sudo, which this script uses by itself when the user may): a copy of the
#     helper in a root-owned folder gets the file capabilities, and the window runs as the invoking user
#     (SUDO_USER; root itself when nobody invoked it);
#   - otherwise: the window asks pkexec to run the helper as root.
# It says which way it took.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if ((EUID != 0)) && [[ -z ${ZANDREL_RUN_NO_SUDO:-} ]] && command -v sudo >/dev/null &&
  sudo -n true 2>/dev/null; then
  echo "run: going on as root through sudo, to give the helper its rights"
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,ZANDREL_BUILD_ROOT \
    ZANDREL_RUN_NO_SUDO=1 bash "$0" "$@"
fi

user=$(id -un)
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  user=$SUDO_USER
fi
home=$(getent passwd "$user" | cut -d: -f6)
build=${ZANDREL_BUILD_ROOT:-$root/build}/run
if [[ $user == "$(id -un)" ]]; then
  work=${XDG_DATA_HOME:-$home/.local/share}/zandrel
else
  work=$home/.local/share/zandrel
fi
as_user() {
  if [[ $user == "$(id -un)" ]]; then "$@"; else runuser -u "$user" -- "$@"; fi
}

bash "$root/scripts/install-deps.sh" build
# The build folder stays the user's, also on the way through sudo.
as_user cmake -S "$root" -B "$build" -G Ninja -DZANDREL_BUILD_TESTS=OFF
as_user cmake --build "$build" -j"$(nproc)" --target zandrel zandrel-helper

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "run: Zandrel is a desktop program; start this script from a graphical session." >&2
  exit 1
fi

helper_env=()
rights=
if ((EUID == 0)); then
  # The build folder belongs to the user: the helper that gets the rights is a copy in root's folder.
  rights=$(mktemp -d /tmp/zandrel-helper-XXXXXX)
  trap 'rm -rf "$rights"' EXIT
  chmod 0755 "$rights"
  # Root's copy, which only the user's group may run (chown before setcap: it drops capabilities).
  install -m 0750 -o root -g "$(id -gn "$user")" "$build/helper/zandrel-helper" "$rights/zandrel-helper"
  if [[ $user != root ]] && setcap cap_net_admin,cap_net_raw,cap_net_bind_service=ep "$rights/zandrel-helper"; then
    echo "run: the helper holds the network capabilities (a copy in $rights); the window runs as $user"
  elif [[ $user == root ]]; then
    echo "run: the window and its helper run as root (nobody invoked this script through sudo)"
  else
    helper_env+=(ZANDREL_HELPER_VIA=pkexec)
    echo "run: this file system keeps no capabilities; the helper runs as root through pkexec"
  fi
  helper_env+=(ZANDREL_HELPER="$rights/zandrel-helper")
else
  helper_env+=(ZANDREL_HELPER="$build/helper/zandrel-helper")
  if getcap "$build/helper/zandrel-helper" 2>/dev/null | grep -q cap_net_admin; then
    echo "run: the built helper holds the network capabilities; the window runs as $user"
  else
    helper_env+=(ZANDREL_HELPER_VIA=pkexec)
    echo "run: the helper runs as root through pkexec (it will ask for an administrator password)"
  fi
fi

as_user mkdir -p "$work"
for image in logo.svg check.png; do
  as_user cp -u "$root/resources/$image" "$work/$image"
done
cd "$work"
echo "run: starting Zandrel in $work as $user"
# Not exec: the folder with the helper's copy is removed when the window ends.
as_user env "${helper_env[@]}" "$build/app/zandrel"
