#!/usr/bin/env python3
"""Checks a recording saved after crash recovery against the simulated scene:
84 channels, at least `seconds` long, and the scene's sine (Hz, peak dBFS) in
every 0.1 s window of the first channels at its level, with its phase running
on without a jump (a lost or doubled block shows as one). With the overlay's
header and length at the kill, every frame it held must come back, and the
recorded time is judged only when the overlay was within 0.1 s of it (a
recorder's thread the machine held back longer is reported, not judged).
    crash_check.py FILE SECONDS HZ DBFS [KILLED_HEADER KILLED_BYTES]"""
import cmath
import math
import struct
import sys

path, seconds, hz, dbfs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])


def layout(name, data, length):
    """(channels, rate, bits, data offset, frames) of a WAVE file `length` bytes long
    that starts with `data`: the file's own length counts, as the program reads it."""
    if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        sys.exit(f"{name}: not a WAVE file")
    at, fmt = 12, None
    while at + 8 <= len(data):
        cid, n = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
        if cid == b"data":
            if fmt is None:
                break
            _, channels, rate, _, _, bits = fmt
            return channels, rate, bits, at + 8, (length - at - 8) // (channels * (bits // 8))
        at += 8 + n + (n & 1)
    sys.exit(f"{name}: no fmt or data chunk")


data = open(path, "rb").read()
channels, rate, bits, start, frames = layout(path, data, len(data))
width = bits // 8
length = frames / rate
print(f"{path}: {channels} channels, {bits} bits, {rate} Hz, {frames} frames = {length:.3f} s")
if channels != 84:
    sys.exit("not 84 channels")
judged = seconds
if len(sys.argv) > 6:
    head = open(sys.argv[5], "rb").read()
    _, _, _, _, left = layout(sys.argv[5], head, int(sys.argv[6]))
    print(f"the overlay held {left} frames = {left / rate:.3f} s at the kill")
    if frames < left:
        sys.exit(f"{frames} frames recovered of the {left} the overlay held at the kill")
    if left / rate < seconds - 0.1:
        print(f"not judged against the recorded {seconds:.3f} s: the machine held the recorder's thread "
              f"{seconds - left / rate:.3f} s behind the microphone at the kill")
        judged = left / rate
if length < judged - 0.1:
    sys.exit(f"{length:.3f} s recovered, less than the recorded {judged:.3f} s minus 0.1 s")


def sample(frame, channel):
    o = start + (frame * channels + channel) * width
    b = data[o:o + width]
    v = int.from_bytes(b, "little", signed=True)
    return v / float(1 << (bits - 1))


window = int(rate / 10)
worst_level, worst_phase = 0.0, 0.0
for c in range(4):
    phases = []
    for w in range(frames // window):
        acc = 0j
        for i in range(window):
            t = w * window + i
            acc += sample(t, c) * cmath.exp(-2j * math.pi * hz * t / rate)
        amp = 2 * abs(acc) / window
        level = 20 * math.log10(max(amp, 1e-12))
        worst_level = max(worst_level, abs(level - dbfs))
        if abs(level - dbfs) > 1.5:
            sys.exit(f"channel {c}, {w * 0.1:.1f} s: the sine at {level:.2f} dBFS, not {dbfs} dBFS")
        phases.append(cmath.phase(acc))
    # Against time, each window's phase (referred to the window's own start)
    # stays put for an unbroken sine: a lost or doubled block moves it.
    for w in range(1, len(phases)):
        jump = abs((phases[w] - phases[w - 1] + math.pi) % (2 * math.pi) - math.pi)
        worst_phase = max(worst_phase, jump)
        if jump > 0.2:
            sys.exit(f"channel {c}: the sine's phase jumps by {jump:.2f} rad at {w * 0.1:.1f} s")
print(f"the {hz:g} Hz sine at {dbfs} dBFS within {worst_level:.2f} dB in every 0.1 s window, "
      f"phase steps at most {worst_phase:.3f} rad")
