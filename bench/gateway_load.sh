#!/usr/bin/env bash
# Load on a real qxgateway over loopback: N host-role qxviewer peers register, hold their
# long polls for HOLD seconds (the host's 25 s timing), then close; meanwhile the gateway's
# resident memory and CPU are sampled and /health is timed. Bounded: N and HOLD are capped.
#   bench/gateway_load.sh [N=50] [HOLD=30]     (needs build/native: qxgateway, qxviewer)
set -euo pipefail
n=${1:-50}; hold=${2:-30}
(( n > 500 )) && n=500
(( hold > 300 )) && hold=300
bin=${QX_BUILD:-build/native}/tools
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
printf '{"apiKeys":{"last":"last-secret"}}' >"$work/api.json"
printf 'last-secret' >"$work/api.secret"
chmod 600 "$work"/*
"$bin/gateway/qxgateway" --port 0 --port-file "$work/port" --api-file "$work/api.json" --state-dir "$work/state" \
  2>"$work/gateway.log" &
gw=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"
ticks() { awk '{print $14 + $15}' "/proc/$gw/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$gw/status"; }
echo "gateway $url: $(rss) kB before"
start=$(date +%s.%N)
for i in $(seq "$n"); do
  printf 'wait state=registered\nsleep ms=%d\nclose\n' $((hold * 1000)) |
    "$bin/viewer/qxviewer" --gateway "$url" --api-key last --api-secret-file "$work/api.secret" --host \
      --name "last-$i" --quiet --script - >"$work/peer-$i.out" 2>&1 &
done
for _ in $(seq 600); do
  # grep finds nothing before the first registration: not a failure of the pipeline
  registered=$( (grep -l '"state":"registered"' "$work"/peer-*.out 2>/dev/null || true) | wc -l)
  (( registered >= n )) && break
  sleep 0.1
done
echo "$registered of $n hosts registered in $(echo "$(date +%s.%N) - $start" | bc) s"
t0=$(ticks); s0=$(date +%s.%N)
sleep $((hold / 2))
t1=$(ticks); s1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
echo "idle: $(rss) kB resident, $(echo "scale=2; 100 * ($t1 - $t0) / $hz / ($s1 - $s0)" | bc) % of one core"
for i in $(seq 50); do curl -s -o /dev/null -w '%{time_total}\n' "$url/health"; done | sort -n |
  awk '{a[NR]=$1} END {printf "/health: p50 %.1f ms, p99 %.1f ms\n", a[int(NR/2)]*1000, a[int(NR*0.99)]*1000}'
wait $(jobs -p | grep -v "^$gw$") 2>/dev/null || true
