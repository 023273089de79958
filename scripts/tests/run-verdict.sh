# Sourced by the checks that run scripts/run-system.sh: acceptable_run <exit code> <verdict line>
# says whether a run's verdict passes a test. OK (0) does; GAPS (11) only while the ramp fills at
# least minRampShare (20%) of the recording's audio (the verdict's share: discontinuities, each
# stream error as a block and each half the driver passed over taken out). Glitches are what a
# loaded machine causes, and a test is no place to measure them (the scale benchmark does): runs
# kept 72-100% of the ramp at loads of 13-50 on 8 cores (72% with 16 busy loops, 75% with two runs
# side by side), but the 32-bit programs, two runs side by side beside the whole test suite, kept
# only 31-35% with 8 or 16 busy loops. A system that delivers nothing keeps 0%, one whose unit
# stalls for most of the run less than 10%: the bound lies between those and the busiest working
# run. The documents and checks that name this file state the bound as this file holds it.
minRampShare=20
acceptable_run() {  # acceptable_run <code> <verdict line>
  local share
  [ "$1" -eq 0 ] && return 0
  [ "$1" -eq 11 ] || return 1
  share=$(sed -nE 's/.*the ramp whole in ([0-9.]+)% of the audio.*/\1/p' <<<"$2")
  [ -n "$share" ] && awk -v s="$share" -v m="$minRampShare" 'BEGIN { exit !(s + 0 >= m) }'
}
