#!/usr/bin/env bash
# Installs the Debian packages named in the given sets (scripts/packages/<set>.txt) that are not
# installed yet. Idempotent: with everything present it touches nothing and needs no network.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

wanted=()
for set in "$@"; do
  list="$here/packages/$set.txt"
  [[ -f $list ]] || { echo "install-deps: no package set '$set'" >&2; exit 2; }
  while read -r pkg _; do
    [[ -z $pkg || $pkg == \#* ]] || wanted+=("$pkg")
  done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$pkg")
done
((${#missing[@]})) || exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt=("${sudo[@]}" apt-get -y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
# Several of these packages carry services (NetworkManager, systemd-networkd, dnsmasq, Kea) that the
# tests start themselves, inside namespaces of their own. Installing them must not start them on this
# machine: while apt runs, a policy of "no service starts" is in force unless the machine has its own.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  "${sudo[@]}" sh -c "printf '#!/bin/sh\\nexit 101\\n' >'$policy' && chmod 755 '$policy'"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${apt[@]}" update
"${apt[@]}" install "${missing[@]}"
