#!/usr/bin/env bash
# bench-peer.sh - vyk through its FUSE export beside the peer's image fleecing, on the same
# image size, the same fio jobs and the same machine, in one run; one table of ratios.
#
# 1. The peer's own script runs as it stands (PEER, default ../shared/peers/qemu-fleece.sh
#    of the checkout); its medians are taken from its results file.
# 2. vyk's runs: `vyk daemon --export` serves two 1 GiB image disks (vda for the copy and
#    read figures, vdb for change tracking), both opened with O_DIRECT as the peer opens its
#    image (cache.direct=on), each with the file-system stand-in mounted (a session needs a
#    mounted device; nothing writes through it). The same fio jobs run on the raw image (a),
#    the export file of vda (b), vda with a held snapshot (c: first writes, d: rewrites,
#    e: the snapshot's export file read whole, cstrict: a first write in every 64 KiB) and
#    vdb with change tracking on and no snapshot. Snapshots are held by `vyk snapshot`, and
#    the jobs run as its child, which the snapshot device admits.
# 3. The peer's correctness cases run on vyk too: every overwrite reads back the pre-image
#    through the snapshot.
# Everything lives in $W and is removed on exit, also on failure: no mount, no daemon, no
# holder is left. Env: REPS (3), QD (4), PEER, SKIP_PEER=1, VYK (the vyk binary), BASE.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
VYK=${VYK:-$ROOT/build/release/tools/vyk/vyk}
PEER=${PEER:-$ROOT/../shared/peers/qemu-fleece.sh}
BASE=${BASE:-/tmp/vyk-bench-peer}
W=$BASE/run
OUT=$BASE/results-$(date +%Y%m%d-%H%M%S).txt
REPS=${REPS:-3}
QD=${QD:-4}
DISK=1G; DISK_B=1073741824
REGION=256M
DAEMON_PID=
export VYK_RUNTIME_DIR=$W/rt

log() { echo "$*" | tee -a "$OUT"; }
die() { log "FAIL: $*"; exit 1; }

cleanup() {
    set +e
    pkill -TERM -f "^$VYK snapshot" 2>/dev/null
    if [[ -n $DAEMON_PID ]] && kill -0 "$DAEMON_PID" 2>/dev/null; then
        # The daemon stops its sessions, unloads the driver and unmounts its export.
        kill -TERM "$DAEMON_PID"
        for _ in $(seq 100); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$DAEMON_PID" 2>/dev/null && kill -KILL "$DAEMON_PID"
        wait "$DAEMON_PID" 2>/dev/null
    fi
    # The record holder leaves with the daemon; should it linger, it goes now.
    [[ -s $VYK_RUNTIME_DIR/backup/holder.pid ]] && kill -KILL "$(cat "$VYK_RUNTIME_DIR/backup/holder.pid")" 2>/dev/null
    for m in $(awk -v w="$W/" 'index($5, w) == 1 {print $5}' /proc/self/mountinfo); do
        fusermount3 -u "$m" 2>/dev/null || umount -l "$m"
    done
    [[ -s $W/daemon.log ]] && cp "$W/daemon.log" "${OUT%.txt}.daemon.log"
    rm -rf "$W"
}

for c in fio jq python3 fusermount3 md5sum "$VYK"; do
    command -v "$c" >/dev/null || { echo "bench-peer: missing $c" >&2; exit 1; }
done
mkdir -p "$BASE"
: > "$OUT"

# --- 1. the peer ---------------------------------------------------------------------------
PEER_OUT=
if [[ ${SKIP_PEER:-0} != 1 && -f $PEER ]]; then
    log "== the peer: $PEER (REPS=$REPS QD=$QD)"
    peer_log=$BASE/peer.log
    if REPS=$REPS QD=$QD BASE=$BASE/peer bash "$PEER" > "$peer_log" 2>&1; then
        PEER_OUT=$(sed -n 's/^results saved to //p' "$peer_log" | tail -1)
    fi
    [[ -n $PEER_OUT && -f $PEER_OUT ]] || { tail -20 "$peer_log"; log "the peer's run failed: its figures are missing"; PEER_OUT=; }
    [[ -n $PEER_OUT ]] && grep -E '^correctness verdict' "$PEER_OUT" | sed 's/^/  peer /' | tee -a "$OUT"
else
    log "== the peer: skipped (SKIP_PEER=1 or no $PEER)"
fi

# --- 2. vyk --------------------------------------------------------------------------------
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rm -rf "$W"; mkdir -p "$W/x"; cd "$W"
log "== vyk: $("$VYK" version 2>/dev/null | head -1), $(fio --version), kernel $(uname -r), $(nproc) cpus, fs of $BASE: $(findmnt -no FSTYPE -T "$BASE")"

fiorun() {  # FILE RW BS SIZE [extra fio args...]: "MB/s IOPS mean_lat_us" (the peer's wrapper)
    local f=$1 rw=$2 bs=$3 size=$4; shift 4
    local dir=write; [[ $rw == *read* ]] && dir=read
    fio --name=t --filename="$f" --rw="$rw" --bs="$bs" --size="$size" --offset=0 \
        --direct=1 --ioengine=libaio --iodepth="$QD" --runtime=30 --fallocate=none \
        --randrepeat=0 --output-format=json "$@" 2>/dev/null |
    jq -r --arg d $dir '.jobs[0][$d] | "\(.bw_bytes/1e6) \(.iops) \(.clat_ns.mean/1000)"'
}
record() { echo "$1 $2" >> raw.tsv; }
export -f fiorun record
export QD W

tests_plain=(
  "w4k   randwrite 4k   $REGION"
  "w128k write     128k $REGION"
  "r128k read      128k $DISK"
  "w4kstride write:60k 4k $DISK --io_size=64M"
)

log "== creating the 1 GiB images: live (vda), tracked (vdb), reference"
for i in live trk ref; do dd if=/dev/urandom of=$i.raw bs=1M count=1024 status=none conv=fsync; done
# Its own session: a Ctrl-C of the terminal reaches this script, whose clean-up stops it.
setsid "$VYK" daemon --export "$W/x" > daemon.log 2>&1 &
DAEMON_PID=$!
for _ in $(seq 100); do [[ -S $VYK_RUNTIME_DIR/control.sock ]] && mountpoint -q x && break; sleep 0.05; done
mountpoint -q x || die "the export did not appear: $(cat daemon.log)"
"$VYK" disk attach --mount --direct "$W/live.raw" >/dev/null || die "attaching live.raw"
"$VYK" disk attach --mount --direct "$W/trk.raw" >/dev/null || die "attaching trk.raw"
cmp x/vda live.raw || die "the export of vda differs from its image"
log "== daemon pid $DAEMON_PID, export OK (cmp equal)"

# snap NAME SCRIPT: runs SCRIPT (bash) while a snapshot of vda is held, as a child of the
# holder, which the snapshot device admits; the snapshot's export file is $SNAP inside it.
# The holder's JSON lines (the start, with its frozen window, and the stop) go to NAME.json;
# the script's output goes to this function's.
snap() {
    local name=$1 script=$2
    "$VYK" snapshot vda --json -- bash -c '
        set -euo pipefail
        exec 1>&3 3>&-
        read -r line < "$0"
        export SNAP=$W/x/$(jq -r .snapshot.name <<< "$line")
        '"$script" "$W/$name.json" 3>&1 > "$W/$name.json"
}

# --- 2a. correctness: the peer's overwrite cases, the pre-image read back through the snapshot
cases=(
  "0 4096"
  "61440 4096"
  "65000 1536"
  "104857600 1048576"
  "$((DISK_B-4096)) 4096"
  "0 131072"
)
md5() { md5sum | cut -d' ' -f1; }
export -f md5
cat > check.sh <<'EOF'
# Runs while the snapshot $SNAP of vda is held; prints one line per failed check.
pre=$1; shift
fail() { echo "CHECK FAILED: $*"; }
head -c 1048576 pre.raw > pre1m
[[ $(md5 < "$SNAP") == "$pre" ]] || fail "fresh snapshot != live"
i=0
for c in "$@"; do set -- $c; off=$1; len=$2; i=$((i+1))
    head -c $len /dev/urandom > pay.$i
    if (( off % 4096 || len % 4096 )); then
        dd if=pay.$i of=x/vda bs=1 seek=$off conv=notrunc,fsync status=none
    else
        dd if=pay.$i of=x/vda bs=4096 seek=$((off/4096)) oflag=direct conv=notrunc status=none
    fi
    cmp -s pay.$i <(tail -c +$((off+1)) x/vda | head -c $len) || fail "case $c: live readback wrong"
    cmp -s pay.$i <(tail -c +$((off+1)) live.raw | head -c $len) || fail "case $c: not on disk"
    cmp -s pre1m <(dd if="$SNAP" bs=1M count=1 iflag=direct status=none) ||
        fail "case $c: O_DIRECT 1 MiB snapshot read at 0 returns post-snapshot data"
done
[[ $(md5 < "$SNAP") == "$pre" ]] || fail "buffered full read of snapshot != pre-image"
[[ $(dd if="$SNAP" bs=1M iflag=direct status=none | md5) == "$pre" ]] ||
    fail "O_DIRECT full read (1 MiB requests) of snapshot != pre-image"
if dd if=/dev/zero of="$SNAP" bs=4096 count=1 conv=notrunc status=none 2>/dev/null; then
    fail "snapshot export accepted a write"
fi
rm -f pay.* pre1m
EOF
VERDICT=OK
cp live.raw pre.raw
pre=$(md5 < x/vda)
snap check1 "bash $W/check.sh $pre $(printf '"%s" ' "${cases[@]}")" > check1.out || VERDICT=FAILED
cat check1.out | tee -a "$OUT"
grep -q 'CHECK FAILED' check1.out && VERDICT=FAILED
post=$(md5 < x/vda)
[[ $post != "$pre" ]] || { log "  CHECK FAILED: live did not change"; VERDICT=FAILED; }
[[ $(md5 < live.raw) == "$post" ]] || { log "  CHECK FAILED: live changed by the stop"; VERDICT=FAILED; }
snap check2 '[[ $(md5 < "$SNAP") == '"$post"' ]] || echo "CHECK FAILED: second snapshot stale"' > check2.out || VERDICT=FAILED
cat check2.out | tee -a "$OUT"
grep -q 'CHECK FAILED' check2.out && VERDICT=FAILED
rm -f pre.raw
log "== correctness [vyk]: $VERDICT (${#cases[@]} overwrite cases)"

# --- 2b. change tracking on vdb: a tracked backup's session, then tracking without a snapshot
# (the record holder keeps the control handle open, so the range stays tracked)
"$VYK" backup full vdb "$W/trk-full.img" --json > trk-full.json || die "the tracked backup of vdb failed: $(cat trk-full.json)"
rm -f trk-full.img

# --- 2c. perf, interleaved within each repetition as the peer does --------------------------
log "== perf: $REPS repetitions of a, b, tracking, then c/d/e/cstrict"
for r in $(seq $REPS); do
    for t in "${tests_plain[@]}"; do set -- $t
        record "a.$1" "$(fiorun ref.raw $2 $3 $4 ${5:+$5})"
    done
    for t in "${tests_plain[@]}"; do set -- $t
        record "b.$1" "$(fiorun x/vda $2 $3 $4 ${5:+$5})"
    done
    record "track.w4k" "$(fiorun x/vdb randwrite 4k $REGION)"
    snap "s4k.$r" 'record c.vyk.w4k "$(fiorun x/vda randwrite 4k '$REGION')"
                   record d.vyk.w4k "$(fiorun x/vda randwrite 4k '$REGION')"'
    snap "s128k.$r" 'record c.vyk.w128k "$(fiorun x/vda write 128k '$REGION')"
                     record d.vyk.w128k "$(fiorun x/vda write 128k '$REGION')"
                     record e.vyk.r128k "$(fiorun "$SNAP" read 128k '$DISK')"'
    snap "sstrict.$r" 'record cstrict.vyk.w4k "$(fiorun x/vda write:60k 4k '$DISK' --io_size=64M)"'
    for f in s4k s128k sstrict; do
        record "frozen_ms" "$(jq -r 'select(.frozen_seconds != null) | .frozen_seconds * 1000' $f.$r.json | head -1) 0 0"
        record "start_ms" "$(jq -r 'select(.start_seconds != null) | .start_seconds * 1000' $f.$r.json | head -1) 0 0"
    done
done
for f in *.json; do jq -e 'select(.ok == false)' "$f" >/dev/null 2>&1 && die "a snapshot failed: $(cat "$f")"; done

# --- 3. the table --------------------------------------------------------------------------
log ""
log "== medians over $REPS runs (fio direct=1 libaio iodepth=$QD; c/d regions 256 MiB; e reads 1 GiB), $(nproc) cpus"
python3 - raw.tsv "${PEER_OUT:-}" "$VERDICT" <<'EOF' | tee -a "$OUT"
import sys, statistics as st, collections, re
def medians(rows):
    d = collections.OrderedDict()
    for k, *v in rows:
        d.setdefault(k, []).append([float(x) for x in v])
    return {k: [st.median(c) for c in zip(*v)] for k, v in d.items()}, d
vyk, vraw = medians(l.split() for l in open(sys.argv[1]) if l.strip())
peer = {}
if sys.argv[2]:
    on = False
    for line in open(sys.argv[2]):
        if line.startswith('figure '):
            on = True; continue
        if on:
            m = re.match(r'^(\S+)\s+([0-9.]+)\s', line)
            if not m:
                if not line.strip(): break
                continue
            peer[m.group(1)] = float(m.group(2))
print(f"{'figure':34s} {'MB/s':>9s}  runs (MB/s)")
for k, v in vyk.items():
    print(f"{k:34s} {v[0]:9.1f}  {[round(x[0], 1) for x in vraw[k]]}")
def r(m, a, b):
    return m[a][0] / m[b][0] if a in m and b in m and m[b][0] else None
pv = {k: [v] for k, v in peer.items()}
rows = []
def row(name, p1, p2, v, target, op):
    rows.append((name, p1, p2, v, target, op))
for t, label in (("w4k", "4 KiB w"), ("w128k", "128 KiB w"), ("r128k", "128 KiB r")):
    p = r(pv, 'b.' + t, 'a.' + t)
    row(f"FUSE path vs raw image, {label} (b/a)", p, None, r(vyk, 'b.' + t, 'a.' + t), p, '>=')
row("first writes, every write copies (cstrict/b)", r(pv, 'cstrict.qcow2b.w4k', 'b.w4kstride'),
    r(pv, 'cstrict.raw-sa.w4k', 'b.w4kstride'), r(vyk, 'cstrict.vyk.w4k', 'b.w4kstride'), 0.33, '>=')
row("first writes, 4 KiB random (c/b)", r(pv, 'c.qcow2b.w4k', 'b.w4k'), r(pv, 'c.raw-sa.w4k', 'b.w4k'),
    r(vyk, 'c.vyk.w4k', 'b.w4k'), None, None)
pc = peer.get('c.qcow2b.w4k')
rows.append(("first writes, 4 KiB random, MB/s (c)", pc, peer.get('c.raw-sa.w4k'),
             vyk.get('c.vyk.w4k', [None])[0], pc, '>=MB'))
row("first writes, 128 KiB sequential (c/b)", r(pv, 'c.qcow2b.w128k', 'b.w128k'), r(pv, 'c.raw-sa.w128k', 'b.w128k'),
    r(vyk, 'c.vyk.w128k', 'b.w128k'), 0.45, '>=')
for t, label in (("w4k", "4 KiB"), ("w128k", "128 KiB")):
    row(f"rewrites, {label} (d/b)", r(pv, f'd.qcow2b.{t}', 'b.' + t), r(pv, f'd.raw-sa.{t}', 'b.' + t),
        r(vyk, f'd.vyk.{t}', 'b.' + t), 0.98, '>=')
row("snapshot read, 128 KiB seq, vs the export (e/b)", r(pv, 'e.qcow2b.r128k', 'b.r128k'),
    r(pv, 'e.raw-sa.r128k', 'b.r128k'), r(vyk, 'e.vyk.r128k', 'b.r128k'), 1.0, '>=')
row("change tracking on, 4 KiB writes", r(pv, 'b+bitmap.w4k', 'b.w4k'), None, r(vyk, 'track.w4k', 'b.w4k'), 0.97, '>=')
rows.append(("I/O paused at snapshot start, ms (bound)", peer.get('cbw_insert_ms.qcow2b'), peer.get('cbw_insert_ms.raw-sa'),
             vyk.get('start_ms', [None])[0], 1.0, '<'))
rows.append(("  frozen window as the session reports it, ms", None, None, vyk.get('frozen_ms', [None])[0], None, None))
def f(x, ms=False):
    return "n/a" if x is None else (f"{x:.1f}" if ms else f"{x:.3f}")
print(f"\n{'figure':50s} {'peer qcow2b':>11s} {'peer raw-sa':>11s} {'vyk':>8s}  target")
for name, p1, p2, v, target, op in rows:
    mb = op in ('>=MB', '<')
    if op is None:
        verdict = "(no target)"
    elif v is None or target is None:
        verdict = "(target n/a)"
    else:
        ok = v >= target if op.startswith('>=') else v < target
        t = f"{target:.1f} MB/s" if op == '>=MB' else (f"{target:.2f} ms" if op == '<' else f"{target:.2f}")
        verdict = f"(target {'<' if op == '<' else '>='} {t}: {'met' if ok else 'NOT met'})"
    print(f"{name:50s} {f(p1, mb):>11s} {f(p2, mb):>11s} {f(v, mb):>8s}  {verdict}")
print(f"\ncorrectness [vyk]: {sys.argv[3]}")
print("The pause: for the peer the QMP time of its filter insertion (which drains I/O), for vyk the time")
print("StartVyk2 takes as the agent sees it, which holds the frozen window (freeze to thaw; the stand-in's")
print("own freeze and thaw are empty here). The session's own report of that window has a 4 ms clock.")
EOF
log "results saved to $OUT"
