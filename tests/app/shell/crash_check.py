#!/usr/bin/env python3
"""Checks a recording saved after crash recovery against the simulated scene:
84 channels, at least `seconds` long, and the scene's sine (Hz, peak dBFS) in
every 0.1 s window of the first channels at its level, with its phase running
on without a jump (a lost or doubled block shows as one).
    crash_check.py FILE SECONDS HZ DBFS"""
import cmath
import math
import struct
import sys

path, seconds, hz, dbfs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
data = open(path, "rb").read()
if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
    sys.exit(f"{path}: not a WAVE file")
at, fmt, start, size = 12, None, None, None
while at + 8 <= len(data):
    cid, n = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
    if cid == b"fmt ":
        fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
    if cid == b"data":
        start = at + 8
        size = len(data) - start  # the file's own length counts, as the program reads it
        break
    at += 8 + n + (n & 1)
if fmt is None or start is None:
    sys.exit(f"{path}: no fmt or data chunk")
_, channels, rate, _, _, bits = fmt
width = bits // 8
frames = size // (channels * width)
length = frames / rate
print(f"{path}: {channels} channels, {bits} bits, {rate} Hz, {frames} frames = {length:.3f} s")
if channels != 84:
    sys.exit("not 84 channels")
if length < seconds - 0.1:
    sys.exit(f"{length:.3f} s recovered, less than the recorded {seconds:.3f} s minus 0.1 s")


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
