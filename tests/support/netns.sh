# Network namespaces for scripts that run a server and its clients apart from the host's network.
# Sourced, not run.

# join_by_veth NS_A IF_A NS_B IF_B: makes namespaces NS_A and NS_B with their loopback up, joined by a
# veth pair whose end IF_A lies in NS_A and IF_B in NS_B, both ends up and without addresses.
join_by_veth() {
  ip netns add "$1"
  ip netns add "$3"
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
  ip -n "$1" link set lo up
  ip -n "$3" link set lo up
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}
