#!/usr/bin/env bash
# Runs a command in a network namespace of its own, so that what it starts (discovery's UDP port and
# multicast group, TCP listeners) never reaches the machine's network: loopback up, and a veth pair
# whose end qv0 holds 10.78.0.1/24 and routes the multicast range. ctest runs each service test
# case through this script (as root, like the other namespace tests).
set -euo pipefail
if [ "${QV_IN_NETNS:-}" != 1 ]; then
  exec env QV_IN_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up
ip link add qv0 type veth peer name qv1
ip link set qv0 up
ip link set qv1 up
ip addr add 10.78.0.1/24 dev qv0
ip route add 224.0.0.0/4 dev qv0
exec "$@"
