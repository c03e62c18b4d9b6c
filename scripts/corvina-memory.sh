# Sourced by the Corvina benchmarks. sample_corvina_memory EXE PID OUT: while PID runs, samples
# every 0.05 s the resident memory of the processes of the program EXE (Corvina and its book
# workers) and writes to OUT the highest total seen and the highest of one process, in KiB.
sample_corvina_memory() {
  local exe=$1 watched=$2 out=$3 peak=0 single=0 total rss pid
  while kill -0 "$watched" 2> /dev/null; do
    total=0
    for pid in $(pgrep -x corvina || true); do
      if [ "$(readlink -f "/proc/$pid/exe" 2> /dev/null)" = "$exe" ]; then
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2> /dev/null || true)
        rss=${rss:-0}
        total=$((total + rss))
        [ "$rss" -gt "$single" ] && single=$rss
      fi
    done
    [ "$total" -gt "$peak" ] && peak=$total
    sleep 0.05
  done
  echo "$peak $single" > "$out"
}
