#!/usr/bin/env bash
# Sets everything up, builds a release tree and runs the two-device demo: two network namespaces
# on a bridge, a qvnode device in each with one passphrase, discovery by multicast inside the
# namespaces only, a sync from A to B and a change back. Every step prints with its time; all
# that the demo makes (namespaces, processes, folders) is removed on every exit.
#
# scripts/run.sh app: the same network with the desktop app in place of device A: B holds a sync
# over a sample folder, and the app's window opens in A's namespace on this display (first run:
# enter the passphrase it prints). Closing the window ends it and removes everything again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=${1:-demo}
case "$mode" in
  demo | app) ;;
  *)
    echo "usage: scripts/run.sh [app]" >&2
    exit 2
    ;;
esac
if [ "$mode" = app ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "scripts/run.sh app: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)."
  echo "The desktop app needs one; run it from a desktop session. Stopping."
  exit 1
fi

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
targets=(qvnode)
[ "$mode" = app ] && targets+=(quorvel)
# As many jobs as the cores this script may run on (nproc follows taskset and cpusets), unless
# QV_JOBS says otherwise.
cmake --build build/release -j "${QV_JOBS:-$(nproc)}" --target "${targets[@]}"

node="$root/build/release/tools/qvnode/qvnode"
app="$root/build/release/app/desktop/quorvel"
tag="qvdemo$$"
work=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
passphrase="alice"
password="quorvel-demo"
devices=(A B)
if [ "$mode" = app ]; then
  # The app's first-run screen takes letters and digits, at least 8, and gives every device of an
  # account the app's account password.
  passphrase="quorveldemo"
  password="plumkite"
  devices=(B)
fi
timers=(--refresh-period-ms 3000 --device-info-period-ms 2000 --device-info-gate-s 1
  --ip-check-period-ms 2000 --sync-gate-s 1)
declare -A pid infd
namespaces=()
start=$SECONDS
step_no=0

say() { printf '%s +%3ds  %s\n' "$(date +%T)" "$((SECONDS - start))" "$*"; }
step() {
  step_no=$((step_no + 1))
  say "[$step_no] $*"
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for d in "${!pid[@]}"; do
    # Closing stdin makes the node run Shutdown; it is killed if it does not end in time.
    eval "exec ${infd[$d]}>&-" 2>/dev/null || true
  done
  for d in "${!pid[@]}"; do
    for _ in $(seq 100); do kill -0 "${pid[$d]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pid[$d]}" 2>/dev/null || true
    wait "${pid[$d]}" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "$rc" -ne 0 ]; then
    echo "The demo stopped at step $step_no. Node logs were:"
    for d in A B; do
      [ -f "$work/$d.log" ] && { echo "--- $d (last lines)"; tail -n 15 "$work/$d.log"; }
    done
    [ -f "$work/app.log" ] && { echo "--- the app (last lines)"; tail -n 15 "$work/app.log"; }
  fi
  rm -rf "$work"
  say "removed the namespaces, processes and folders of the demo"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop() {
  say "STOPPED: $*"
  exit 1
}

# call DEVICE LINE: sends one operation and waits (bounded) for its JSON answer, kept in $reply.
call() {
  local d=$1 line=$2 before
  before=$(grep -c '"op":' "$work/$d.out" || true)
  echo "$line" >&"${infd[$d]}"
  for _ in $(seq 600); do
    if [ "$(grep -c '"op":' "$work/$d.out" || true)" -gt "$before" ]; then
      reply=$(grep '"op":' "$work/$d.out" | tail -n 1)
      return 0
    fi
    kill -0 "${pid[$d]}" 2>/dev/null || stop "device $d ended unexpectedly"
    sleep 0.1
  done
  stop "device $d did not answer: $line"
}
field() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9][0-9]*\).*/\1/p" <<<"$reply" | head -n 1; }
first() { grep -o "\"$1\":[^,}]*" <<<"$reply" | head -n 1 | cut -d: -f2- | tr -d '"'; }
expect_rc() {
  local want=$1 what=$2 rc
  rc=$(field rc)
  if [ "$rc" = 2 ]; then stop "$what: the core does not provide this operation yet (answer 2)"; fi
  [ "$rc" = "$want" ] || stop "$what: answer $rc, expected $want ($reply)"
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls the command every half second.
wait_for() {
  local secs=$1 what=$2
  shift 2
  for _ in $(seq $((secs * 2))); do
    "$@" && return 0
    sleep 0.5
  done
  stop "$what did not happen within ${secs}s"
}
tree_sums() { (cd "$1" && find . -path '*/.qvtm*' -prune -o -type f -print0 | sort -z |
  xargs -0 -r sha1sum); }
trees_equal() { [ "$(tree_sums "$work/rootA")" = "$(tree_sums "$work/rootB")" ]; }

step "network: namespaces ${tag}_a and ${tag}_b on a bridge (multicast snooping off, multicast routed)"
ip netns add "${tag}_sw" && namespaces+=("${tag}_sw")
ip -n "${tag}_sw" link add br0 type bridge
ip -n "${tag}_sw" link set br0 type bridge mcast_snooping 0
ip -n "${tag}_sw" link set br0 up
i=0
for d in A B; do
  i=$((i + 1))
  ns="${tag}_${d,,}"
  ip netns add "$ns" && namespaces+=("$ns")
  ip -n "$ns" link add eth0 type veth peer name "v$i" netns "${tag}_sw"
  ip -n "${tag}_sw" link set "v$i" master br0 up
  ip -n "$ns" addr add "10.79.0.$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
done

if [ "$mode" = app ]; then
  step "device: qvnode B in ${tag}_b (10.79.0.2), refresh every 3 s; the app will be A (10.79.0.1)"
else
  step "devices: qvnode A in ${tag}_a (10.79.0.1), B in ${tag}_b (10.79.0.2), refresh every 3 s"
fi
for d in "${devices[@]}"; do
  mkdir -p "$work/root$d"
  mkfifo "$work/$d.in"
  : >"$work/$d.out"
  ip netns exec "${tag}_${d,,}" "$node" --data "$work/data$d" --log "$work/$d.log" "${timers[@]}" \
    <"$work/$d.in" >"$work/$d.out" 2>"$work/$d.err" &
  pid[$d]=$!
  exec {fd}>"$work/$d.in"
  infd[$d]=$fd
done
for d in "${devices[@]}"; do
  call "$d" "Startup"
  expect_rc 3 "$d's first Startup (no account yet)"
  call "$d" "Initialize $passphrase $password"
  expect_rc 0 "$d's Initialize"
  call "$d" "Startup"
  expect_rc 0 "$d's Startup"
  call "$d" "SetDeviceName $d"
  expect_rc 0 "$d's SetDeviceName"
  call "$d" "GetDeviceUuid"
  say "    $d is device $(first value), passphrase set"
done

if [ "$mode" = app ]; then
  step "sample folder on B and a sync \"demo\" over it"
  for dir in docs docs/notes photos; do
    mkdir -p "$work/rootB/$dir"
    for n in 1 2 3; do head -c $((RANDOM * 4 + n)) /dev/urandom >"$work/rootB/$dir/file$n.bin"; done
  done
  echo "hello from B" >"$work/rootB/docs/readme.txt"
  printf '会议记录\n周一上午十点，讨论同步目录的共享。\n' >"$work/rootB/docs/会议记录.txt"
  # Something for each preview: a small and a tall picture and a two-page PDF, made here.
  python3 - "$work/rootB" <<'PY'
import struct, sys, zlib

def png(path, w, h, pixel):
    rows = b"".join(b"\0" + bytes(c for x in range(w) for c in pixel(x, y)) for y in range(h))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))

def pdf(path, pages):
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(len(pages)))
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages)),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, lines in enumerate(pages):
        text = "BT /F1 14 Tf 56 790 Td 18 TL " + " ".join("(%s) '" % l for l in lines) + " ET"
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources "
                    "<< /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
    out, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    open(path, "wb").write(out)

root = sys.argv[1]
png(root + "/photos/small.png", 64, 48, lambda x, y: (x * 4, y * 5, 160))
png(root + "/photos/tall.png", 240, 1600, lambda x, y: (y * 255 // 1600, 90, 255 - y * 255 // 1600)
    if (y // 100) % 2 else (240, 240 - x // 2, 200))
pdf(root + "/docs/plan.pdf",
    [["Page %d: its first line sits below the top margin." % p] +
     ["line %d of page %d" % (n, p) for n in range(2, 40)] for p in (1, 2)])
PY
  call B "CreateSync demo"
  expect_rc 0 "B's CreateSync"
  b_sync=$(first sync_id)
  uuid=$(first sync_uuid)
  call B "CreateTree $b_sync \"$work/rootB\""
  expect_rc 0 "B's CreateTree"
  b_tree=$(first tree_id)
  # A tree offers its peers what it keeps: B keeps its whole folder.
  call B "AddFavorite $b_tree /"
  expect_rc 0 "B's AddFavorite /"
  say "    $(find "$work/rootB" -type f | wc -l) files in B's sync $uuid"

  step "the desktop app as A in ${tag}_a: on its first-run screen enter the passphrase $passphrase"
  say "    its data stays in $work/home (removed on exit); close the window to end"
  mkdir -p "$work/home"
  # The app's folders follow HOME and XDG; the display's socket and its cookie stay as they are.
  ip netns exec "${tag}_a" env XAUTHORITY="${XAUTHORITY:-${HOME:-/root}/.Xauthority}" \
    HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_CACHE_HOME="$work/home/cache" "$app" >"$work/app.log" 2>&1 ||
    stop "the app ended with an error (exit $?)"
  step "the app was closed"
  exit 0
fi

step "discovery: A and B find each other by multicast"
online() {
  call "$1" "ListBackupTargetDevice 0"
  expect_rc 0 "$1's device list"
  grep -q "\"device_name\":\"$2\"[^}]*\"is_online\":true" <<<"$reply"
}
wait_for 90 "A seeing B online" online A B
wait_for 90 "B seeing A online" online B A
say "    each lists the other online"

step "sample folder on A: nested folders with generated files"
for dir in docs docs/notes docs/notes/2024 photos photos/trip music; do
  mkdir -p "$work/rootA/$dir"
  for n in 1 2 3; do
    head -c $((RANDOM * 4 + n)) /dev/urandom >"$work/rootA/$dir/file$n.bin"
  done
done
say "    $(find "$work/rootA" -type f | wc -l) files, $(du -sh "$work/rootA" | cut -f1)"

step "A creates a sync over its folder and keeps \"/\" as favourite (a tree offers peers what it keeps)"
call A "CreateSync demo"
expect_rc 0 "A's CreateSync"
a_sync=$(first sync_id)
uuid=$(first sync_uuid)
call A "CreateTree $a_sync \"$work/rootA\""
expect_rc 0 "A's CreateTree"
say "    sync $uuid, A's tree $(first tree_uuid)"
a_tree=$(first tree_id)
call A "AddFavorite $a_tree /"
expect_rc 0 "A's AddFavorite /"

step "B sees the sync, adds a tree and takes \"/\" as favourite"
b_sync=""
knows_sync() {
  call B "QuerySyncInfo"
  b_sync=$(grep -o "\"sync_id\":[0-9]*,\"sync_uuid\":\"$uuid\"" <<<"$reply" | head -n 1 |
    sed 's/"sync_id":\([0-9]*\).*/\1/')
  [ -n "$b_sync" ]
}
wait_for 90 "the sync reaching B" knows_sync
call B "CreateTree $b_sync \"$work/rootB\""
expect_rc 0 "B's CreateTree"
b_tree=$(first tree_id)
call B "AddFavorite $b_tree /"
expect_rc 0 "B's AddFavorite /"

step "the files arrive on B with equal SHA-1"
wait_for 180 "A's files arriving on B" trees_equal
say "    $(tree_sums "$work/rootB" | wc -l) files on B, every SHA-1 equal to A's"

step "a change on B returns to A"
echo "edited on B at $(date +%T)" >>"$work/rootB/docs/file1.bin"
echo "new on B" >"$work/rootB/docs/notes/from-b.txt"
wait_for 180 "B's change reaching A" trees_equal
say "    A holds B's edit and B's new file: $(cat "$work/rootA/docs/notes/from-b.txt")"

step "done: two devices in step"
