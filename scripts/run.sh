#!/usr/bin/env bash
# Installs what is missing, builds the window and its helper, and starts the window in its working
# folder (which holds the state files and the two images the window shows) as the user who runs this
# script, with the built zandrel-helper holding the network rights:
#   - as root (also through sudo, which this script uses by itself when the user may): a copy of the
#     helper in a root-owned folder on a mount that honours file capabilities gets them, and the window
#     runs as the invoking user (SUDO_USER; root itself when nobody invoked it); the DHCP client's run
#     folder /run/zandrel is made as the package makes it;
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

# A folder on a mount that honours file capabilities: on a nosuid (or noexec) mount the kernel ignores
# them without a word, and the helper would start without any right.
capable_folder() {
  local folder options
  for folder in /tmp /var/tmp /var/lib; do
    [[ -d $folder ]] || continue
    options=,$(findmnt -n -o VFS-OPTIONS -T "$folder" 2>/dev/null || echo nosuid),
    [[ $options == *,nosuid,* || $options == *,noexec,* ]] && continue
    echo "$folder"
    return 0
  done
  return 1
}

# The DHCP client that the helper starts keeps its pid file in /run/zandrel/<uid>. For a member of netdev
# the folder is made as the package makes it (root's, sticky, for the group); anyone else could not even
# pass through that one, and gets a root folder that all may enter and only root writes. The user's own
# folder in it is made here, since the helper may not make it in either.
make_run_folder() {
  local uid
  uid=$(id -u "$user")
  if [[ ! -d /run/zandrel ]]; then
    if id -nG "$user" | tr ' ' '\n' | grep -qx netdev; then
      install -d -m 1770 -o root -g netdev /run/zandrel
    else
      install -d -m 0755 -o root -g root /run/zandrel
    fi
  fi
  [[ -d /run/zandrel/$uid ]] || install -d -m 0700 -o "$user" -g "$(id -gn "$user")" "/run/zandrel/$uid"
  runuser -u "$user" -- test -w "/run/zandrel/$uid" ||
    echo "run: $user cannot reach /run/zandrel/$uid (outside the group netdev?), so DHCP on a link that" \
      "no network service manages will fail"
}

helper_env=()
rights=
if ((EUID == 0)); then
  if [[ $user == root ]]; then
    helper_env+=(ZANDREL_HELPER="$build/helper/zandrel-helper")
    echo "run: the window and its helper run as root (nobody invoked this script through sudo)"
  else
    parent=$(capable_folder) || parent=
    # The build folder belongs to the user: the helper that gets the rights is a copy in root's folder.
    rights=$(mktemp -d "${parent:-/tmp}/zandrel-helper-XXXXXX")
    trap 'rm -rf "$rights"' EXIT
    chmod 0755 "$rights"
    # Root's copy, which only the user's group may run (chown before setcap: it drops capabilities).
    install -m 0750 -o root -g "$(id -gn "$user")" "$build/helper/zandrel-helper" "$rights/zandrel-helper"
    if [[ -z $parent ]]; then
      helper_env+=(ZANDREL_HELPER_VIA=pkexec)
      echo "run: /tmp, /var/tmp and /var/lib lie on nosuid or noexec mounts, where file capabilities count" \
        "for nothing; the helper runs as root through pkexec"
    elif setcap cap_net_admin,cap_net_raw,cap_net_bind_service=ep "$rights/zandrel-helper"; then
      make_run_folder
      echo "run: the helper holds the network capabilities (a copy in $rights); the window runs as $user"
    else
      helper_env+=(ZANDREL_HELPER_VIA=pkexec)
      echo "run: this file system keeps no capabilities; the helper runs as root through pkexec"
    fi
    helper_env+=(ZANDREL_HELPER="$rights/zandrel-helper")
  fi
else
  helper_env+=(ZANDREL_HELPER="$build/helper/zandrel-helper")
  build_mount=,$(findmnt -n -o VFS-OPTIONS -T "$build/helper" 2>/dev/null || echo nosuid),
  if [[ $build_mount == *,nosuid,* ]]; then
    helper_env+=(ZANDREL_HELPER_VIA=pkexec)
    echo "run: the build folder lies on a nosuid mount, which ignores file capabilities; the helper runs as"
    echo "run: root through pkexec (it will ask for an administrator password)"
  elif getcap "$build/helper/zandrel-helper" 2>/dev/null | grep -q cap_net_admin; then
    echo "run: the built helper holds the network capabilities; the window runs as $user"
    [[ -d /run/zandrel ]] ||
      echo "run: /run/zandrel is missing, so DHCP on a link that no network service manages will fail;" \
        "root makes it with: install -d -m 1770 -o root -g netdev /run/zandrel"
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
