# Sourced by the scripts that start the service and the emulator with ports of their own.
#
# free_ports <count>: the first of count consecutive UDP ports that no socket of this machine holds
# now (the kernel's own tables), below the range from which the system picks the ports of sockets
# bound to port 0. Where the search starts depends on the process and the time, so that runs
# started together do not take the same block.
free_ports() {
  local count=$1 first=20000 end=32768 blocks start n b p ok hex
  local -A used=()
  while read -r _ local _; do
    hex=${local##*:}
    [[ $hex =~ ^[0-9A-Fa-f]+$ ]] && used[$((16#$hex))]=1
  done < <(tail -q -n +2 /proc/net/udp /proc/net/udp6 2>/dev/null)
  blocks=$(((end - first) / count))
  start=$(((($$ * 2654435761) ^ 10#$(date +%N)) & 0x7fffffff))
  start=$((start % blocks))
  for ((n = 0; n < blocks; ++n)); do
    b=$((first + (start + n) % blocks * count)) ok=1
    for ((p = b; p < b + count; ++p)); do
      [ -n "${used[$p]:-}" ] && { ok=0; break; }
    done
    [ $ok = 1 ] && { echo $b; return; }
  done
  echo $((first + start * count))
}
