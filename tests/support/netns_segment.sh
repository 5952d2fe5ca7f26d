# A bridged segment of network namespaces for the DHCP end-to-end scripts: the run's work folder with
# the one cleanup, the namespaces and their bridge ports, and what the clients' scripts recorded.
# Sourced, not run; the functions use $tag (a prefix unique to the run), $work and $client_seconds (the
# longest a client may run).

# make_work: the run's folder $work (readable by the clients' scripts) and the result $status with
# fail/ok. What the run starts is listed in $work/pids and $work/namespaces, also from subshells, for the
# one cleanup on every way out.
make_work() {
  work=$(mktemp -d "/tmp/$tag.XXXXXX")
  chmod 755 "$work"
  touch "$work/pids" "$work/namespaces"
  trap cleanup EXIT
  # A time-out or an interrupt still removes everything.
  trap 'exit 1' INT TERM HUP
  status=0
}
cleanup() {
  local pid ns
  while read -r pid; do kill -TERM "$pid" 2>/dev/null || true; done <"$work/pids"
  while read -r pid; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done <"$work/pids"
  wait 2>/dev/null || true
  while read -r ns; do ip netns del "$ns" 2>/dev/null || true; done <"$work/namespaces"
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
fail() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

new_ns() { # name
  echo "$1" >>"$work/namespaces"
  ip netns add "$1"
  ip -n "$1" link set lo up
}

# A port of the bridge br0 in namespace $1 leading to interface $3 in namespace $2, with MAC $4.
attach() { # lan_ns ns ifname mac
  ip link add "$3" netns "$2" address "$4" type veth peer name "p$3" netns "$1"
  ip -n "$1" link set "p$3" master br0 up
  ip -n "$2" link set "$3" up
}

# A host's namespace $2 on the bridge of namespace $1, with interface $3 (MAC $4) holding address $5.
host_ns() { # lan_ns ns ifname mac address/prefix
  new_ns "$2"
  attach "$1" "$2" "$3" "$4"
  ip -n "$2" addr add "$5" dev "$3"
}

# A client's own namespace $tag-IFNAME with interface IFNAME on the bridge of namespace lan_ns.
client_ns() { # lan_ns ifname mac
  new_ns "$tag-$2"
  attach "$1" "$tag-$2" "$2" "$3"
}

make_lan() { # ns
  new_ns "$1"
  ip -n "$1" link add br0 type bridge forward_delay 0
  ip -n "$1" link set br0 up
}

# udhcpc's script: appends "<event> FIELDS" to $work/IFNAME.events (FIELDS in the script's own shell
# words, such as '${ip-}') and keeps the lease's address on the link, so that renewals go out from it.
write_udhcpc_script() { # fields
  {
    echo '#!/bin/sh'
    echo "echo \"\$1 $1\" >>\"\${0%/*}/\$interface.events\""
    cat <<'SCRIPT'
case $1 in
deconfig) ip -4 addr flush dev "$interface" ;;
bound | renew) ip -4 addr replace "$ip/$mask" dev "$interface" ;;
esac
exit 0
SCRIPT
  } >"$work/udhcpc.script"
  chmod +x "$work/udhcpc.script"
}

# dhcpcd's configuration and script for start_dhcpcd: no name service, no host name, no IPv6, only the
# lease; the script appends "<reason> <ip>" to $work/IFNAME.events and configures nothing beyond what
# dhcpcd itself does in the namespace.
write_dhcpcd_files() {
  cat >"$work/dhcpcd.script" <<'SCRIPT'
#!/bin/sh
echo "$reason ${new_ip_address-}" >>"${0%/*}/$interface.events"
exit 0
SCRIPT
  chmod +x "$work/dhcpcd.script"
  printf 'noipv6rs\nnohook resolv.conf, hostname, ntp.conf, timesyncd.conf\noption subnet_mask, routers\n' \
    >"$work/dhcpcd.conf"
}

# dhcpcd for interface IFNAME in namespace $tag-IFNAME, in the foreground, with its lease and run folders
# private to this test (the stored lease of $work/IFNAME.db survives a restart) and the run's
# $work/dhcpcd.conf and $work/dhcpcd.script (write_dhcpcd_files); its pid also goes to $work/IFNAME.pid.
start_dhcpcd() { # ifname [extra args]
  local ifname=$1
  shift
  mkdir -p "$work/$ifname.db"
  ip netns exec "$tag-$ifname" timeout "$client_seconds" unshare -m sh -c '
    mount -t tmpfs dhcpcd-run /run && mkdir -p /run/dhcpcd && mount --bind "$1" /var/lib/dhcpcd || exit 1
    shift
    exec dhcpcd "$@"' sh "$work/$ifname.db" -B -4 -L -f "$work/dhcpcd.conf" -c "$work/dhcpcd.script" \
    -j "$work/$ifname.log" -d "$@" "$ifname" >>"$work/$ifname.out" 2>&1 &
  echo $! >>"$work/pids"
  echo $! >"$work/$ifname.pid"
}

# The clients' scripts append "<event> <address> ..." to $work/NAME.events.
bound_address() { # name: the address of the latest bound/renew event, or nothing
  { grep -E '^(bound|renew|BOUND|RENEW|REBOOT|REBIND) ' "$work/$1.events" 2>/dev/null || true; } |
    tail -n1 | cut -d' ' -f2
}

wait_bound() { # name seconds
  for _ in $(seq $(($2 * 10))); do
    [[ -n $(bound_address "$1") ]] && return 0
    sleep 0.1
  done
  return 1
}

# The last LINES lines of each FILE that exists, without the server's waiting lines: for a failed run.
show_logs() { # lines file...
  local lines=$1 f
  shift
  for f in "$@"; do
    [[ -f $f ]] || continue
    echo "--- $(basename "$f")"
    grep -v "^Waiting for DHCP" "$f" | tail -n "$lines"
  done
}
