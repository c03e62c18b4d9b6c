# Sourced by the Corvina benchmarks. sample_corvina_memory EXE PID OUT: while PID runs, samples
# every 0.05 s the memory of the processes of the program EXE that descend from PID (Corvina and
# its book workers, of this run only) and writes to OUT, in KiB: the highest total of their
# resident memory seen at one instant, the highest of one process, and the highest total of
# their proportional memory (Pss: each page shared by several processes, as the program's and
# its libraries' are, counted once among them; the memory they take together).
corvina_descendants() {
  local child
  for child in $(pgrep -P "$1" 2> /dev/null || true); do
    echo "$child"
    corvina_descendants "$child"
  done
}

sample_corvina_memory() {
  local exe=$1 watched=$2 out=$3 peak=0 single=0 shared=0 total pss rss both pid
  while kill -0 "$watched" 2> /dev/null; do
    total=0
    pss=0
    for pid in $(corvina_descendants "$watched"); do
      if [ "$(readlink -f "/proc/$pid/exe" 2> /dev/null)" = "$exe" ]; then
        both=$(awk '/^VmRSS:/ { r = $2 } /^Pss:/ { p = $2 } END { print r + 0, p + 0 }' \
          "/proc/$pid/status" "/proc/$pid/smaps_rollup" 2> /dev/null || true)
        [[ $both =~ ^[0-9]+\ [0-9]+$ ]] || continue
        rss=${both% *}
        total=$((total + rss))
        pss=$((pss + ${both#* }))
        [ "$rss" -gt "$single" ] && single=$rss
      fi
    done
    [ "$total" -gt "$peak" ] && peak=$total
    [ "$pss" -gt "$shared" ] && shared=$pss
    sleep 0.05
  done
  echo "$peak $single $shared" > "$out"
}
