#!/usr/bin/env python3
"""An independent look at a recording of the emulated units' ramp: scan-wav.py <recording.wav>...

Reads the 32-bit float WAV that vxrecord writes and, per channel, counts the runs of zero samples
after the first non-zero one and the places where a sample is not the one before it plus 1/192
(or 1/192 after 1). Prints one line per file: frames, the frames before the audio began, and per
channel the zero runs (count and frames) and the ramp breaks. Kept apart from the recorder's own
check on purpose (other code, other rules), to compare verdicts with.
"""
import struct
import sys


def read_float_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None or fmt[0] != 3 or fmt[5] != 32:
        raise ValueError(f"{path}: not a 32-bit float WAV file")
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


def main():
    for path in sys.argv[1:]:
        channels, rate = read_float_wav(path)
        frames = len(channels[0]) if channels else 0
        # The audio begins where the first channel carries a non-zero sample.
        start = min((next((i for i, v in enumerate(c) if v != 0.0), frames) for c in channels), default=0)
        per = [scan_channel(c, start) for c in channels]
        text = "; ".join(f"ch{c}: {z} zero runs ({zf} frames), {b} breaks" for c, (z, zf, b) in enumerate(per))
        print(f"{path}: {frames} frames at {rate} Hz, audio began at frame {start}; {text}")


if __name__ == "__main__":
    main()
