#!/usr/bin/env bash
# Sourced by the scripts that start servers for the tests, the benchmarks and the demo.
#
# free_tcp_port [LOW] prints a TCP port on 127.0.0.1 that nothing listens on now, drawn at
# random from LOW (default 20000) up to the start of the kernel's range for outgoing
# connections: a port inside that range may be held by a client socket, which a connect probe
# does not see and which makes a server's bind fail. Returns 1 when 200 draws found none.
# Another program can still take the port before a server binds it, so a caller that starts a
# server tries again with another port when the bind fails.
# shellcheck disable=SC2120  # LOW is optional; most callers take the default
free_tcp_port() {
  local low=${1:-20000} high p i
  high=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null) || high=32768
  [[ $high =~ ^[0-9]+$ ]] || high=32768
  # A range starting too low to leave room below it: any port up to its usual end will do.
  ((high > low + 1024)) || high=61000
  for ((i = 0; i < 200; i++)); do
    p=$((low + RANDOM % (high - low)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
