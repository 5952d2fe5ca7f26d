#!/bin/sh
# Lease hook of zandrel's DHCP client: applies address, mask and router of the lease to the link as
# entries that end with the lease, and leaves name resolution alone. Every value except the action
# comes from the network or the link: each is checked before use and always quoted.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
LC_ALL=C
export LC_ALL
set -f

fail() {
    echo "zandrel dhcp hook: $1" >&2
    exit 1
}

# A decimal number without sign or leading zero, of at most $2 digits.
is_number() {
    case $1 in
    '' | *[!0-9]* | 0?*) return 1 ;;
    esac
    [ "${#1}" -le "$2" ]
}

is_ipv4() {
    case $1 in
    *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    saved_ifs=$IFS
    IFS=.
    set -- $1
    IFS=$saved_ifs
    [ "$#" -eq 4 ] || return 1
    for part in "$@"; do
        is_number "$part" 3 && [ "$part" -le 255 ] || return 1
    done
}

case ${interface-} in
'' | -* | *[!A-Za-z0-9._+-]*) fail "refusing the interface name" ;;
esac
[ "${#interface}" -le 15 ] || fail "refusing the interface name"

# The dotted address as one number; its form has been checked (no leading zeros, so no octal).
address_number() {
    saved_ifs=$IFS
    IFS=.
    set -- $1
    IFS=$saved_ifs
    echo $((($1 << 24) + ($2 << 16) + ($3 << 8) + $4))
}

# Whether the address (a number) is a host address of the subnet netmask/network: not the network's
# own or its broadcast address (a /31 or /32 has neither).
is_host_of_subnet() {
    [ $(($1 & netmask)) -eq "$network" ] || return 1
    [ "$mask" -ge 31 ] && return 0
    [ "$1" -ne "$network" ] && [ "$1" -ne $((network | (~netmask & 4294967295))) ]
}

case ${1-} in
deconfig)
    ip link set dev "$interface" up
    ip -4 addr flush dev "$interface"
    ;;
bound | renew)
    # The whole lease is checked before the link is touched: a refused lease leaves it as it was.
    is_ipv4 "${ip-}" || fail "refusing the address"
    is_number "${mask-}" 2 && [ "$mask" -ge 1 ] && [ "$mask" -le 32 ] || fail "refusing the mask"
    lease=${lease-}
    if [ -z "$lease" ]; then
        lifetime=3600
    elif is_number "$lease" 10 && [ "$lease" -ge 1 ]; then
        if [ "$lease" -ge 4294967295 ]; then lifetime=forever; else lifetime=$lease; fi
    else
        fail "refusing the lease time"
    fi
    address=$(address_number "$ip")
    case $((address >> 24)) in
    0) fail "refusing the address $ip" ;;
    127) fail "refusing the loopback address $ip" ;;
    22[4-9] | 23[0-9]) fail "refusing the multicast address $ip" ;;
    esac
    netmask=$(((4294967295 << (32 - mask)) & 4294967295))
    network=$((address & netmask))
    is_host_of_subnet "$address" || fail "refusing $ip/$mask: the subnet's network or broadcast address"
    gateway=
    for candidate in ${router-}; do
        if is_ipv4 "$candidate" && [ "$candidate" != "$ip" ] &&
            is_host_of_subnet "$(address_number "$candidate")"; then
            gateway=$candidate
            break
        fi
    done
    case $(ip -4 -o addr show dev "$interface") in
    *" inet $ip/$mask "*) ;;
    *) ip -4 addr flush dev "$interface" ;;
    esac
    ip -4 addr replace "$ip/$mask" broadcast + dev "$interface" \
        valid_lft "$lifetime" preferred_lft "$lifetime" || fail "cannot set the address"
    if [ -n "$gateway" ]; then
        # Append, not replace: a replace would take another link's default route.
        ip -4 route append default via "$gateway" dev "$interface" proto dhcp 2>/dev/null
        ip -4 route show default dev "$interface" | while read -r _ via old _; do
            if [ "$via" = via ] && is_ipv4 "$old" && [ "$old" != "$gateway" ]; then
                ip -4 route del default via "$old" dev "$interface"
            fi
        done
    fi
    ;;
esac
exit 0
