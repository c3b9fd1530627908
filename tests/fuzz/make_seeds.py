#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/<target>/.

Seeds are small valid inputs of every kind the targets read, and one
reproducer for every fault found so far (files named repro-*). Run it after
changing a target's input layout; the files it writes are checked in.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- sound files ---------------------------------------------------------------

def chunk(cid, body, big=False):
    size = struct.pack(">I" if big else "<I", len(body))
    return cid + size + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag, channels, rate, bits, extra=b""):
    align = channels * ((bits + 7) // 8)
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def riff(chunks, form=b"RIFF"):
    size = 0xFFFFFFFF if form == b"RF64" else 4 + len(chunks)
    return form + struct.pack("<I", size) + b"WAVE" + chunks


def extended(rate):
    e = rate.bit_length() - 1
    return struct.pack(">HII", 16383 + e, rate << (31 - e), 0)


def comm(channels, frames, bits, rate, aifc=b""):
    return chunk(b"COMM", struct.pack(">HIH", channels, frames, bits) + extended(rate) + aifc, True)


def form(chunks, kind=b"AIFF"):
    return b"FORM" + struct.pack(">I", 4 + len(chunks)) + kind + chunks


def own_wave(code, channels, rate, samples):
    """The layer's own 94-byte header, for `samples` samples of zeros."""
    n = {1: 1, 2: 2, 3: 3, 4: 4, 5: 4, 6: 8}[code]
    data = samples * n
    h = b"RIFF" + struct.pack("<I", 86 + data) + b"WAVE" + b"JUNK" + struct.pack("<I", 28) + bytes(28)
    h += b"fmt " + struct.pack("<IHHIIHHH", 18, 3 if code >= 5 else 1, channels, rate, rate * channels * n,
                               channels * n, 8 * n, 0)
    h += b"fact" + struct.pack("<II", 4, samples // channels) + b"data" + struct.pack("<I", data)
    return h + bytes(range(256)) * (data // 256) + bytes(range(data % 256))


def params(what=0, flags=0, fmt_=0, code=3, channels=2, rate=48000, frames=0, start=0, extra=0):
    return struct.pack("<BBBBHIHHH", what, flags, fmt_, code, channels, rate, frames, start, extra)


HOLE = b"\xFF\xFE\xFD\xFC"


def sfile_seeds():
    t = "fuzz_sfile"
    pcm16 = riff(fmt(1, 2, 44100, 16) + chunk(b"data", bytes(range(64))))
    put(t, "wave16-44byte-header", params(frames=4, start=2) + pcm16)
    put(t, "wave24-own-layout", params(frames=3, start=1) + own_wave(3, 3, 96000, 30))
    put(t, "wave-float-fact-peak",
        params(frames=2) + riff(fmt(3, 1, 8000, 32) + chunk(b"fact", struct.pack("<I", 4)) +
                                chunk(b"PEAK", bytes(16)) + chunk(b"data", struct.pack("<4f", 0.5, -0.5, 1, -1))))
    guid = struct.pack("<HHI", 22, 24, 3) + struct.pack("<I", 1) + bytes(12)
    put(t, "wave-extensible-24", params(frames=1) + riff(fmt(0xFFFE, 2, 48000, 24, guid) + chunk(b"data", bytes(12))))
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 0, 8, 2, 0))
    put(t, "rf64", params(frames=2, flags=2) +
        riff(ds64 + fmt(1, 2, 48000, 16) + b"data" + struct.pack("<I", 0xFFFFFFFF) + bytes(8), b"RF64"))
    put(t, "wave-data-before-fmt", params(frames=1) + riff(chunk(b"data", bytes(8)) + fmt(1, 1, 8000, 16)))
    put(t, "wave-trailing-list", params(frames=8) +
        riff(fmt(1, 1, 8000, 16) + chunk(b"data", bytes(8)) + chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 2) + b"x\0")))
    put(t, "aiff16", params(frames=2) + form(comm(2, 2, 16, 44100) + chunk(b"SSND", bytes(8) + bytes(8), True)))
    put(t, "aifc-none", params(frames=1, flags=2) +
        form(chunk(b"FVER", struct.pack(">I", 0xA2805140), True) +
             comm(1, 4, 24, 48000, b"NONE\0\0") + chunk(b"SSND", bytes(8) + bytes(12), True), b"AIFC"))
    put(t, "aiff-ssnd-before-comm", params(frames=1) +
        form(chunk(b"SSND", bytes(8) + bytes(4), True) + comm(1, 2, 16, 22050)))
    put(t, "new-wave24-84ch", params(what=1, fmt_=0, code=3, channels=84, rate=96000, frames=10, start=3) +
        bytes(range(256)))
    put(t, "new-aiff16", params(what=1, fmt_=1, code=2, channels=2, rate=8000, frames=9000, start=99) +
        bytes(range(0, 256, 3)))
    put(t, "new-wave-double", params(what=1, flags=4, fmt_=0, code=6, channels=1, rate=1000, frames=700, start=63))

    # Reproducers.
    # A full disk cuts a write inside a frame: 94 + 6000 bytes of room, a write
    # of 40 frames of 84 24-bit channels stops at the page boundary (4002 bytes,
    # 15.9 frames). The count must end on frame 15.
    put(t, "repro-short-write-inside-a-frame",
        params(what=1, flags=1, fmt_=0, code=3, channels=84, rate=96000, frames=40, start=39, extra=6000) +
        bytes(range(256)))
    # A growing file's header must follow: 20 frames at 8 Hz written one by
    # one; the header may trail by less than half a second (4 frames).
    put(t, "repro-header-trails-the-file",
        params(what=1, fmt_=0, code=2, channels=2, rate=8, frames=20, start=0) + bytes(range(40)))
    # The same in whole frames: an AIFF header counts frames, so an update made
    # inside a frame (a chunk of the conversion buffer ends there) must not
    # count as the whole frame (found by this target).
    put(t, "repro-header-counts-whole-frames",
        params(what=1, fmt_=1, code=2, channels=26356, rate=1, frames=2, start=1))
    # 1 GB of empty chunks (zero bytes) before fmt and data: refused at once,
    # not walked one system call at a time (100 MB took 17 s of CPU, 43 s of
    # wall time; this one runs into any timeout).
    put(t, "repro-1GB-of-empty-chunks",
        params() + b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + HOLE + struct.pack("<I", 1000000000) +
        fmt(1, 2, 48000, 16) + chunk(b"data", bytes(8)))
    # A named pipe: refused without waiting for a writer (mode 0) or a reader (mode 1).
    put(t, "repro-named-pipe-read", params(what=2, fmt_=0))
    put(t, "repro-named-pipe-write", params(what=2, fmt_=1))
    # An AIFF whose SSND offset puts the samples past the end of the file:
    # refused at open (it used to open, and fail to close in update mode).
    put(t, "repro-aiff-offset-past-the-end", params() +
        form(comm(1, 4, 16, 48000) + b"SSND" + struct.pack(">III", 0xFFFFFFFF, 0x10000, 0) + bytes(8)))


# ---- JSON ------------------------------------------------------------------------

def json_seeds():
    t = "fuzz_json"
    put(t, "object", b'{"productName": "tvk3", "nchin": 84, "list": [1, 2.5, -3e-2, true, false, null, "x"]}')
    put(t, "widened", b'// comment\n# another\n{a: 1, /* block */ "b": [1,,2,], c: {}, "\\u00e9\\n\\t": "q\\x",}')
    put(t, "strings", b'["\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u0041\\u00ff\\u20ac\\ud83c\\udfb5", "\x80\xff"]')
    put(t, "nested", b"[" * 40 + b"{}" + b"]" * 40)
    put(t, "numbers", b"[0, -0, 1e400, -1e400, 0e999999999999, 1.e3, 1e+, 25e-1, 9007199254740993, 0.1]")
    put(t, "config-excerpt", open(os.path.join(HERE, "..", "..", "resources", "config-2.json"), "rb").read()[:1500] +
        b"]}]}]}")
    # Reproducers.
    # Subnormals and the exactly rounded cases: the old reader multiplied by
    # pow(10, e), so 1e-320 read as 9.99989e-321 and drifted on a round trip.
    put(t, "repro-subnormals-and-rounding",
        b"[1e-320, 4.9406564584124654e-324, 2.4703282292062328e-324, 2.2250738585072011e-308, 0.3, 1.7,"
        b" 1.7976931348623157e308, 1.7976931348623158e308, 123456789012345678901234567890e-30, 9.99989e-321]")
    # Nesting deeper than the reader allows: a parse error, not a stack overflow.
    put(t, "repro-deep-nesting", b"[" * 3000)


# ---- the in-memory WAVE reader ---------------------------------------------------------

def wavblob_seeds():
    t = "fuzz_wavblob"
    put(t, "filterset-float", riff(fmt(3, 4, 1000, 32) + chunk(b"fact", struct.pack("<I", 2)) +
                                   chunk(b"data", struct.pack("<8f", *[0.125 * i for i in range(8)]))))
    put(t, "pcm24", riff(fmt(1, 2, 48000, 24) + chunk(b"data", bytes(range(12)))))
    put(t, "pcm8-data-first", riff(chunk(b"data", bytes(range(5))) + fmt(1, 1, 8000, 8)))
    put(t, "double", riff(fmt(3, 1, 96000, 64) + chunk(b"data", struct.pack("<2d", 0.5, -0.25))))
    put(t, "extensible", riff(fmt(0xFFFE, 1, 48000, 32, bytes(24)) + chunk(b"data", bytes(8))))
    put(t, "empty-data", riff(fmt(1, 1, 8000, 16) + chunk(b"data", b"") + bytes(6)))
    # Reproducers of the reader's earlier faults: no channels (a division),
    # a float width no reader handles, a frame count beyond int.
    put(t, "repro-zero-channels", riff(fmt(1, 0, 8000, 16) + chunk(b"data", bytes(4))))
    put(t, "repro-float16", riff(fmt(3, 1, 8000, 16) + chunk(b"data", bytes(4))))
    put(t, "repro-huge-fact", riff(fmt(1, 1, 8000, 16) + chunk(b"fact", struct.pack("<I", 0xFFFFFFFF)) +
                                   chunk(b"data", bytes(4))))
    put(t, "repro-truncated-fmt", riff(b"fmt " + struct.pack("<I", 16) + bytes(6)))


# ---- the configuration ------------------------------------------------------------------

def config_seeds():
    t = "fuzz_config"
    filterset = riff(fmt(3, 84, 3000, 32) + chunk(b"fact", struct.pack("<I", 2)) + chunk(b"data", bytes(84 * 8)))
    good = (b'{"nchin": 84, "beamformers": [{"name": "Omni", "orientations": [{"name": "vertical",'
            b' "beams": [{"filename": "OMNI-2-vertical.wav", "channel": 0}]},'
            b' {"name": "none", "beams": []}]}, {"name": "Second"}]}')
    put(t, "config", good + b"\0" + filterset)
    put(t, "config-without-filter-set", good)
    put(t, "config-excerpt", open(os.path.join(HERE, "..", "..", "resources", "config-2.json"), "rb").read()[:2500] +
        b"]}]}]}\0" + filterset)
    put(t, "beamformers-not-an-array", b'{"beamformers": {"name": "x"}}')
    put(t, "wrong-kinds", b'{"nchin": "84", "beamformers": [{"name": 3, "orientations": [{"beams": true}]}, null]}')
    # Reproducer: an "nchin" beyond int (converting it was undefined behaviour).
    put(t, "repro-nchin-beyond-int", b'{"nchin": 1e300, "beamformers": [{"name": "a", "orientations":'
        b' [{"name": "v", "beams": []}]}]}')


# ---- the plug-in's state -----------------------------------------------------------------

def pluginstate_seeds():
    t = "fuzz_pluginstate"

    def state(lf=80, beamformer="Long range", level=1, orientation="vertical", presence=4000, serial=""):
        return ('{"LF":%s,"beamformer":"%s","level":%s,"orientation":"%s","presence_f":%s,"serialNumber":"%s"}'
                % (lf, beamformer, level, orientation, presence, serial)).encode()

    put(t, "fresh", state())
    put(t, "surround-side", state(40, "Surround 5.1", 0.501187, "side-address", 0, "00A1B2"))
    put(t, "ambisonics", state(160, "Ambisonics 1st order", 316.228, "vertical", 8000))
    put(t, "raw", state(20, "Raw array input", 0, "undefined", 2000))
    put(t, "other-order", b'{"serialNumber":"","presence_f":2000,"orientation":"side-address","level":0.5,'
                          b'"beamformer":"Cardioid","LF":20,"extra":[1,{"a":null}]}')
    put(t, "not-offered", state(33, "Cardioid", 2, "vertical", 4000.5))
    put(t, "nan-text", b'{"LF":"nan","beamformer":"Cardioid","level":"NaN","orientation":"vertical","presence_f":"inf"}')
    put(t, "huge", state("1e30", "Cardioid", "1e30", "vertical", "1e30"))
    put(t, "infinite-level", state(80, "Cardioid", "1e400"))
    put(t, "array", b"[]")
    put(t, "garbage", b"\x00\xff{\"LF\":")
    put(t, "nested", b"[" * 300 + b"]" * 300)


if __name__ == "__main__":
    sfile_seeds()
    json_seeds()
    wavblob_seeds()
    config_seeds()
    pluginstate_seeds()
