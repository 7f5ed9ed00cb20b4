# Sourced by the scripts that run qvplay over an impaired link (the
# impaired-link cases, scripts/soak): three network namespaces, a sender's,
# a middle one and a receiver's, the middle one joining them through two
# bridges with vde2's wirefilter between them.
# The caller sets: ns_s ns_m ns_r (names), s_addr r_addr, work (a directory
# of its own), made_ns (an array the cleanup deletes), link (wirefilter -d,
# 0 for none), reorder (N lets datagrams overtake each other), probe_port;
# and defines fail MESSAGE and counter_of NAME (an nftables counter of the
# receiving namespace; "probe" counts datagrams to probe_port, dropped).
# Needs root, iproute2, vde2.
# shellcheck shell=bash disable=SC2154,SC2016

in_ns() {
  local n=$1
  shift
  ip netns exec "$n" "$@"
}

# sender ns (sA) -- veth -- (mA) brA (tA: vde hub) == wirefilter == (tB) brB (mB) -- veth -- (rB) receiver ns
make_link() {
  for n in "$ns_s" "$ns_m" "$ns_r"; do
    ip netns add "$n" || fail "cannot make network namespace $n"
    made_ns+=("$n")
    ip -n "$n" link set lo up
  done
  ip link add sA netns "$ns_s" type veth peer name mA netns "$ns_m"
  ip link add rB netns "$ns_r" type veth peer name mB netns "$ns_m"
  ip -n "$ns_s" addr add "$s_addr/24" dev sA
  ip -n "$ns_r" addr add "$r_addr/24" dev rB
  ip -n "$ns_s" link set sA up
  ip -n "$ns_r" link set rB up
  ip -n "$ns_m" link add brA type bridge
  ip -n "$ns_m" link add brB type bridge
  # vde speaks over Unix datagram sockets, which queue 10 datagrams by
  # default: a key frame's burst would overflow them.
  in_ns "$ns_m" sysctl -qw net.unix.max_dgram_qlen=2000 || fail "cannot size the Unix socket queues"
  in_ns "$ns_m" vde_switch --daemon --hub --tap tA --sock "$work/switch" \
    --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1 || fail "vde_switch did not start"
  for _ in $(seq 100); do
    ip -n "$ns_m" link show tA >/dev/null 2>&1 && [ -s "$work/switch.pid" ] && break
    sleep 0.05
  done
  ip -n "$ns_m" link show tA >/dev/null 2>&1 || fail "vde_switch made no tap"
  ip -n "$ns_m" tuntap add dev tB mode tap
  ip -n "$ns_m" link set mA master brA
  ip -n "$ns_m" link set tA master brA
  ip -n "$ns_m" link set mB master brB
  ip -n "$ns_m" link set tB master brB
  for d in mA mB tA tB brA brB; do ip -n "$ns_m" link set "$d" up; done
  # Both ends know each other: no ARP through the impaired link.
  local s_mac r_mac
  s_mac=$(ip -n "$ns_s" -o link show sA | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  r_mac=$(ip -n "$ns_r" -o link show rB | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$ns_s" neigh replace "$r_addr" lladdr "$r_mac" dev sA nud permanent
  ip -n "$ns_r" neigh replace "$s_addr" lladdr "$s_mac" dev rB nud permanent
  local opts=()
  [ "$link" != 0 ] && opts+=(-d "$link")
  [ "$reorder" = N ] && opts+=(-N)
  # wirefilter reads its console on stdin: a pipe that never ends keeps it
  # running; its session is killed as a whole at the cleanup.
  in_ns "$ns_m" setsid -f sh -c 'echo $$ >"$1/wf.pgid"; shift; sleep infinity |
    exec wirefilter "$@"' sh "$work" -v "$work/switch:tap://tB" "${opts[@]}" \
    </dev/null >"$work/wirefilter.log" 2>&1
  for _ in $(seq 100); do [ -s "$work/wf.pgid" ] && break; sleep 0.05; done
  [ -s "$work/wf.pgid" ] || fail "wirefilter did not start"
}

# A new link forwards nothing for about a second: probe it until it does.
wait_for_link() {
  for _ in $(seq 100); do
    in_ns "$ns_s" bash -c "echo probe >/dev/udp/$r_addr/$probe_port" 2>/dev/null || true
    [ "$(counter_of probe)" -gt 0 ] && return 0
    sleep 0.05
  done
  fail "the link carries nothing"
}
