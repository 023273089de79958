# Sourced by the scripts that set the programs' logs beside a recording.
#
# recording_window <recorder.log>: the moments between which the recorder recorded, in the logs'
# clock ("YYYY/MM/DD hh:mm:ss.mmm"), from its line "recording from <from> to <to>", as the two
# lines <from> and <to>; nothing when it has no such line (it recorded nothing).
recording_window() {
  tr -d '\r' <"$1" 2>/dev/null | sed -nE 's/^recording from ([0-9/]+ [0-9:.]+) to ([0-9/]+ [0-9:.]+)$/\1\n\2/p' | tail -n 2
}

# log_window <log> <from> <to>: the lines of a program's log (without their CR) whose time, at the
# start of the line, lies between from and to, both included. The host's start and stop, before and
# after, are left out: what they cost is not the recording's.
log_window() {
  tr -d '\r' <"$1" 2>/dev/null | awk -v from="$2" -v to="$3" '{ t = $1 " " $2 } t >= from && t <= to'
}
