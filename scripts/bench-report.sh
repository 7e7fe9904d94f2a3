# The report of scripts/bench: sourced by it after the measurements, reads
# $RESULTS/SYSTEM.METRIC (one value per repetition) and writes the markdown
# table with its target checks and the PNG chart to $BENCH_OUT.

system_label() {
  case $1 in
    direct) echo "direct" ;;
    socat) echo "socat x2" ;;
    socat-b64k) echo "socat x2 -b 65536" ;;
    haproxy) echo "haproxy x2" ;;
    haproxy-splice) echo "haproxy x2 splice" ;;
    zel-resumable) echo "zel resumable (3)" ;;
    zel-direct) echo "zel direct (1)" ;;
    *) echo "$1" ;;
  esac
}

# key|label|unit, in table order.
METRICS=(
  "bulk1_up|Throughput, 1 stream, up|Gbit/s"
  "bulk1_down|Throughput, 1 stream, down|Gbit/s"
  "bulk8_up|Throughput, 8 streams, up (sum)|Gbit/s"
  "bulk8_down|Throughput, 8 streams, down (sum)|Gbit/s"
  "cpugb_bulk1|Relay CPU per GB, 1 stream, both relays|CPU-s/GB"
  "cpugb_local_bulk1|Relay CPU per GB, 1 stream, local relay (zel: library host)|CPU-s/GB"
  "cpugb_remote_bulk1|Relay CPU per GB, 1 stream, remote relay (zel: zel-server)|CPU-s/GB"
  "cpugb_bulk8|Relay CPU per GB, 8 streams, both relays|CPU-s/GB"
  "cpugb_local_bulk8|Relay CPU per GB, 8 streams, local relay (zel: library host)|CPU-s/GB"
  "cpugb_remote_bulk8|Relay CPU per GB, 8 streams, remote relay (zel: zel-server)|CPU-s/GB"
  "rtt1_p50|RTT 1 B, p50|µs"
  "rtt1_p99|RTT 1 B, p99|µs"
  "rtt1k_p50|RTT 1 KB, p50|µs"
  "rtt1k_p99|RTT 1 KB, p99|µs"
  "setup|Setup rate (connect, exchange, close)|conn/s"
  "idle_mem_local|Idle: local relay memory per session|KB"
  "idle_mem_remote|Idle: remote relay memory per session|KB"
  "idle_pss_local|Idle: local relay memory, total (PSS)|MB"
  "idle_pss_remote|Idle: remote relay memory, total (PSS)|MB"
  "idle_cpu_local|Idle: local relay CPU over the hold|CPU-s"
  "idle_cpu_remote|Idle: remote relay CPU over the hold|CPU-s"
  "idle_wakes_local|Idle: local relay thread wake-ups over the hold|count"
)

# The library's timers that rules need while sessions idle: each channel's
# idle tick and the traffic window.
IDLE_TICK_SECONDS=5
TRAFFIC_WINDOW_SECONDS=15

# stats SYSTEM METRIC: "median min max count", or nothing without values.
stats() {
  local file=$RESULTS/$1.$2
  [ -s "$file" ] || return 0
  sort -g "$file" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR], NR }'
}

median() { stats "$1" "$2" | awk '{ print $1 }'; }

# Three significant figures without exponents.
number() {
  awk -v v="$1" 'BEGIN { a = v < 0 ? -v : v
    if (a >= 100) printf "%.0f", v; else if (a >= 10) printf "%.1f", v
    else if (a >= 1) printf "%.2f", v; else if (a == 0) printf "0"; else printf "%.3f", v }'
}

ratio() {  # ratio A B: A/B with two decimals, or "n/a"
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'
}

cell() {  # cell SYSTEM METRIC
  local s m lo hi n ref
  s=$(stats "$1" "$2")
  [ -n "$s" ] || { echo "—"; return; }
  read -r m lo hi n <<<"$s"
  ref=$(median "$REFERENCE" "$2")
  local text
  text="$(number "$m")"
  [ "$n" -gt 1 ] && text="$text [$(number "$lo")–$(number "$hi")]"
  [ -n "$ref" ] && [ "$(ratio "$m" "$ref")" != n/a ] && text="$text ×$(ratio "$m" "$ref")"
  echo "$text"
}

best_of() {  # best_of low|high METRIC SYSTEM...: the best median among them
  local way=$1 metric=$2 system
  shift 2
  for system in "$@"; do median "$system" "$metric"; done |
    awk -v way="$way" 'NF { if (best == "" || (way == "low" ? $1 < best : $1 > best)) best = $1 } END { print best }'
}

# check NAME VALUE OP BOUND: one line of the targets list.
check() {
  local name=$1 value=$2 op=$3 bound=$4 verdict
  if [ -z "$value" ] || [ -z "$bound" ]; then
    echo "- $name: not measured"
    return
  fi
  verdict=$(awk -v v="$value" -v b="$bound" -v op="$op" 'BEGIN {
    ok = (op == ">=") ? v >= b : (op == "<") ? v < b : v <= b; print ok ? "met" : "NOT met" }')
  echo "- $name: $(number "$value") vs $(number "$bound") (×$(ratio "$value" "$bound")) — **$verdict**"
}

write_targets() {
  local zel metric chains=(socat socat-b64k haproxy haproxy-splice)
  echo "## Targets"
  echo
  echo "Ratios within this run; a chain figure missing from this run leaves its target unmeasured."
  for zel in zel-resumable zel-direct; do
    [ -s "$RESULTS/$zel.bulk1_up" ] || continue
    echo
    echo "### $(system_label "$zel")"
    echo
    for metric in bulk1_up bulk1_down; do
      check "$metric ≥ haproxy x2" "$(median "$zel" "$metric")" ">=" "$(median haproxy "$metric")"
      check "$metric ≥ socat x2 -b 65536" "$(median "$zel" "$metric")" ">=" "$(median socat-b64k "$metric")"
    done
    for metric in cpugb_bulk1 cpugb_bulk8; do
      check "relay CPU per GB ($metric, both relays) ≤ socat x2 -b 65536" "$(median "$zel" "$metric")" "<=" \
        "$(median socat-b64k "$metric")"
    done
    check "bulk8_up ≥ its own bulk1_up" "$(median "$zel" bulk8_up)" ">=" "$(median "$zel" bulk1_up)"
    check "bulk8_down ≥ its own bulk1_down" "$(median "$zel" bulk8_down)" ">=" "$(median "$zel" bulk1_down)"
    for metric in rtt1_p50 rtt1_p99 rtt1k_p50 rtt1k_p99; do
      check "$metric ≤ best chain" "$(median "$zel" "$metric")" "<=" "$(best_of low "$metric" "${chains[@]}")"
    done
    check "setup rate ≥ haproxy x2" "$(median "$zel" setup)" ">=" "$(median haproxy setup)"
    check "idle host wake-ups over ${BENCH_IDLE_SECONDS} s ≤ the rule timers due (one channel)" \
      "$(median "$zel" idle_wakes_local)" "<=" \
      "$((BENCH_IDLE_SECONDS / IDLE_TICK_SECONDS + BENCH_IDLE_SECONDS / TRAFFIC_WINDOW_SECONDS + 1))"
    check "idle CPU of the host over ${BENCH_IDLE_SECONDS} s ≤ one clock tick" "$(median "$zel" idle_cpu_local)" "<=" \
      "$(awk -v t="$TICKS" 'BEGIN { print 1 / t }')"
    check "host memory per idle session < 12 KB" "$(median "$zel" idle_mem_local)" "<" 12
    check "bulk1_up against haproxy x2 splice (for reference)" "$(median "$zel" bulk1_up)" ">=" \
      "$(median haproxy-splice bulk1_up)"
  done
}

write_chart() {
  local data=$WORK/chart.dat system metric value
  : >"$data"
  for system in $BENCH_SYSTEMS; do
    printf '"%s"' "$(system_label "$system")" >>"$data"
    for metric in bulk1_up bulk1_down bulk8_up bulk8_down rtt1_p50 rtt1_p99 rtt1k_p50 rtt1k_p99; do
      value=$(median "$system" "$metric")
      printf ' %s' "${value:-0}" >>"$data"
    done
    echo >>"$data"
  done
  gnuplot <<EOF
set terminal pngcairo size 1400,1000 font ",10" noenhanced
set output "$BENCH_OUT/throughput-rtt.png"
set multiplot layout 2,1 title "Loopback, two relays between client and destination (medians)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside right top
set title "Throughput"
set ylabel "Gbit/s"
set yrange [0:*]
plot "$data" using 2:xtic(1) title "1 stream up", '' using 3 title "1 stream down", \
     '' using 4 title "8 streams up", '' using 5 title "8 streams down"
set title "Round-trip time (one connection, TCP_NODELAY)"
set ylabel "µs"
plot "$data" using 6:xtic(1) title "1 B p50", '' using 7 title "1 B p99", \
     '' using 8 title "1 KB p50", '' using 9 title "1 KB p99"
unset multiplot
EOF
}

write_report() {
  local report=$BENCH_OUT/results.md entry key label unit system header rule row
  {
    echo "# zel against socat and haproxy on loopback"
    echo
    echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)," \
      "Linux $(uname -r)), by \`scripts/bench\`. Every road has two relays between client and destination" \
      "(zel: the library's loopback listener in \`zel-benchhost\`, then \`zel-server\`)."
    echo "Bulk: ${BENCH_MB} MB per stream and direction, ${BENCH_BULK_REPS} repetitions;" \
      "RTT: ${BENCH_RTT_COUNT} round trips per repetition; setup: ${BENCH_SETUP_COUNT} sequential connections;" \
      "${BENCH_REPS} repetitions each; idle: ${BENCH_IDLE_SESSIONS} sessions held ${BENCH_IDLE_SECONDS} s, once."
    echo "Cells: median [min–max] ×ratio to $(system_label "$REFERENCE") (default buffer). Relay CPU and memory:" \
      "utime+stime and PSS of both relay processes and their children (local = socat/haproxy A or the zel host," \
      "remote = B or zel-server)."
    echo
    header="| figure |"
    rule="|---|"
    for system in $BENCH_SYSTEMS; do
      header="$header $(system_label "$system") |"
      rule="$rule---|"
    done
    echo "$header"
    echo "$rule"
    for entry in "${METRICS[@]}"; do
      IFS='|' read -r key label unit <<<"$entry"
      row="| $label ($unit) |"
      for system in $BENCH_SYSTEMS; do row="$row $(cell "$system" "$key") |"; done
      echo "$row"
    done
    echo
    echo "![throughput and round-trip time](throughput-rtt.png)"
    echo
    write_targets
  } >"$report"
  write_chart
  cat "$report"
}
