#!/usr/bin/env python3
"""An independent look at a recording of the emulated units' ramp: scan-wav.py <recording.wav>...

Reads the 32-bit float WAV that vxrecord writes and, per channel, counts the runs of zero samples
after the first non-zero one and the places where a sample is not the one before it plus 1/192
(or 1/192 after 1). Prints one line per file: frames, the frames before the audio began, and per
channel the zero runs (count and frames) and the ramp breaks ("silent" for a channel without a
sample that is not 0; "silence only" for a file without one). Kept apart from the recorder's own
check on purpose (other code, other rules), to compare verdicts with.

Exit code 0 when every file was read, 1 when one was not (missing, not a 32-bit float WAV file: the
reason goes to standard error and the other files are still read), 2 without a file to read.
"""
import struct
import sys

USAGE = "usage: scan-wav.py <recording.wav>...\n" + __doc__.split("\n\n", 1)[1]


class NotReadable(Exception):
    pass


def read_float_wav(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise NotReadable(f"cannot be read ({e.strerror or e})")
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise NotReadable("not a WAV file (it does not begin with RIFF ... WAVE)")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt " and len(body) >= 16:
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None or fmt[0] != 3 or fmt[5] != 32 or fmt[1] == 0:
        raise NotReadable("not a 32-bit float WAV file (format, sample size or data missing or other)")
    channels = fmt[1]
    count = len(samples) // 4
    values = struct.unpack(f"<{count}f", samples[:count * 4])
    return [values[c::channels] for c in range(channels)], fmt[2]


def scan_channel(x, start):
    zero_runs = zero_frames = breaks = 0
    run = 0
    for i in range(start, len(x)):
        if x[i] == 0.0:
            run += 1
            continue
        if run:
            zero_runs += 1
            zero_frames += run
            run = 0
        if i > start and x[i - 1] != 0.0:
            step = x[i] - x[i - 1]
            # The next sample is one step up, or the period starts again at 1/192 after 1.
            if not (abs(step - 1 / 192) < 1e-4 or (abs(x[i] - 1 / 192) < 1e-4 and abs(x[i - 1] - 1) < 1e-4)):
                breaks += 1
    if run:
        zero_runs += 1
        zero_frames += run
    return zero_runs, zero_frames, breaks


def describe(path):
    channels, rate = read_float_wav(path)
    frames = len(channels[0]) if channels else 0
    heard = [any(v != 0.0 for v in c) for c in channels]
    if not any(heard):
        # Nothing to scan: zero runs and breaks counted from the end would read as a clean ramp.
        return f"{path}: {frames} frames at {rate} Hz, silence only: every sample of every channel is 0"
    # The audio begins where the first channel carries a non-zero sample.
    start = min(next((i for i, v in enumerate(c) if v != 0.0), frames) for c in channels)
    parts = []
    for c, x in enumerate(channels):
        if not heard[c]:
            parts.append(f"ch{c}: silent")
            continue
        z, zf, b = scan_channel(x, start)
        parts.append(f"ch{c}: {z} zero runs ({zf} frames), {b} breaks")
    return f"{path}: {frames} frames at {rate} Hz, audio began at frame {start}; " + "; ".join(parts)


def main(args):
    if args[:1] in (["-h"], ["--help"]):
        print(USAGE, end="")
        return 0
    if not args:
        sys.stderr.write(USAGE)
        return 2
    status = 0
    for path in args:
        try:
            print(describe(path), flush=True)
        except NotReadable as e:
            sys.stderr.write(f"scan-wav.py: {path}: {e}\n")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
