/* Sound-file layer: header parsing and writing, sample conversion. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include "recording/sfile.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define U32MAX 0xFFFFFFFFull
/* A foreign header's 32-bit size fields may grow in place up to here: readers
 * that take them as signed fail beyond, which is also where our own writer
 * switches to RF64. */
#define FOREIGN_LIMIT 0x7FFFFFFFull
#define WAVE_HEADER 94
#define AIFF_HEADER 54

static _Thread_local int lastError;

int serror(void)
{
    return lastError;
}

int sbytes(int32_t code)
{
    static const int bytes[7] = {0, 1, 2, 3, 4, 4, 8};
    return code >= 1 && code <= 6 ? bytes[code] : 0;
}

/* ---- byte order ---------------------------------------------------------- */

static uint32_t le16(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
static uint32_t le32(const unsigned char* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#endif
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t le64(const unsigned char* p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}
static uint32_t be16(const unsigned char* p)
{
    return (uint32_t)p[0] << 8 | (uint32_t)p[1];
}
static uint32_t be32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static void put_le16(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static void put_le32(unsigned char* p, uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, 4);
#else
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
#endif
}
static void put_le64(unsigned char* p, uint64_t v)
{
    put_le32(p, (uint32_t)v);
    put_le32(p + 4, (uint32_t)(v >> 32));
}
static void put_be16(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
static void put_be32(unsigned char* p, uint32_t v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}
static uint32_t sat32(uint64_t v)
{
    return v > U32MAX ? (uint32_t)U32MAX : (uint32_t)v;
}

/* ---- validation ---------------------------------------------------------- */

static int rate_ok(double rate)
{
    return isfinite(rate) && rate >= 1.0 && rate <= 1000000.0;
}

static int info_ok_for_writing(const sfile_info* in)
{
    if (!in || in->format < 0 || in->format > 3) return 0;
    if (in->channels < 1 || in->channels > 65535 || !rate_ok(in->rate)) return 0;
    if (in->format == 1 || in->format == 2) return in->sampleCode >= 1 && in->sampleCode <= 4;
    /* The WAVE block align is a 16-bit field. */
    return sbytes(in->sampleCode) != 0 && (int64_t)in->channels * sbytes(in->sampleCode) <= 65535;
}

/* ---- headers written by the layer --------------------------------------- */

static void wave_header(unsigned char h[WAVE_HEADER], const sfile_info* in, int64_t samples)
{
    const int n = sbytes(in->sampleCode);
    const uint64_t bytes = (uint64_t)samples * (uint64_t)n;
    const uint64_t riff = WAVE_HEADER + bytes - 8;
    const uint64_t frames = in->channels > 0 ? (uint64_t)samples / (uint64_t)in->channels : 0;
    const uint32_t rate = (uint32_t)in->rate;
    memset(h, 0, WAVE_HEADER);
    memcpy(h, in->format == 3 ? "RF64" : "RIFF", 4);
    put_le32(h + 4, riff > FOREIGN_LIMIT ? (uint32_t)U32MAX : (uint32_t)riff);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, in->format == 3 ? "ds64" : "JUNK", 4);
    put_le32(h + 16, 28);
    if (in->format == 3)
    {
        put_le64(h + 20, bytes + 86);
        put_le64(h + 28, bytes);
        put_le64(h + 36, frames);
    }
    memcpy(h + 48, "fmt ", 4);
    put_le32(h + 52, 18);
    put_le16(h + 56, in->sampleCode >= 5 ? 3 : 1);
    put_le16(h + 58, (uint32_t)in->channels);
    put_le32(h + 60, rate);
    put_le32(h + 64, sat32((uint64_t)rate * (uint64_t)in->channels * (uint64_t)n));
    put_le16(h + 68, (uint32_t)(in->channels * n));
    put_le16(h + 70, (uint32_t)(8 * n));
    memcpy(h + 74, "fact", 4);
    put_le32(h + 78, 4);
    put_le32(h + 82, frames > FOREIGN_LIMIT ? (uint32_t)U32MAX : (uint32_t)frames);
    memcpy(h + 86, "data", 4);
    put_le32(h + 90, bytes > FOREIGN_LIMIT ? (uint32_t)U32MAX : (uint32_t)bytes);
}

/* 80-bit IEEE extended: sign, 15-bit biased exponent, 64-bit mantissa with an
 * explicit leading one; only the upper 32 mantissa bits are written. */
static void put_extended(unsigned char* p, double rate)
{
    memset(p, 0, 10);
    if (rate == 0.0 || !isfinite(rate)) return;
    const double a = fabs(rate);
    int e2 = 0;
    const double m = frexp(a, &e2); /* a = m * 2^e2, m in [0.5, 1) */
    const int e = e2 - 1;           /* floor(log2(a)) */
    const uint32_t hi = (uint32_t)ldexp(m, 32);
    put_be16(p, (uint32_t)(e + 16383) | (rate < 0 ? 0x8000u : 0u));
    put_be32(p + 2, hi);
}

static double get_extended(const unsigned char* p)
{
    const uint32_t se = be16(p);
    const double v = ldexp((double)be32(p + 2), (int)(se & 0x7FFF) - 16414);
    return (se & 0x8000) ? -v : v;
}

static void aiff_header(unsigned char h[AIFF_HEADER], const sfile_info* in, int64_t samples)
{
    const uint64_t bytes = (uint64_t)samples * (uint64_t)sbytes(in->sampleCode);
    const uint64_t frames = in->channels > 0 ? (uint64_t)samples / (uint64_t)in->channels : 0;
    /* AIFF has no 64-bit sizes: past 4 GiB both sizes saturate together (the
     * samples still read whole, from the file size). */
    const int huge = bytes + 46 > U32MAX;
    memset(h, 0, AIFF_HEADER);
    memcpy(h, "FORM", 4);
    put_be32(h + 4, huge ? (uint32_t)U32MAX : (uint32_t)(bytes + 46));
    memcpy(h + 8, "AIFF", 4);
    memcpy(h + 12, "COMM", 4);
    put_be32(h + 16, 18);
    put_be16(h + 20, (uint32_t)in->channels);
    put_be32(h + 22, sat32(frames));
    put_be16(h + 26, (uint32_t)(8 * in->sampleCode));
    put_extended(h + 28, in->rate);
    memcpy(h + 38, "SSND", 4);
    put_be32(h + 42, huge ? (uint32_t)U32MAX : (uint32_t)((bytes + 9) & ~1ull));
}

static int is_aiff(const sfile* f)
{
    return f->info.format == 1 || f->info.format == 2;
}

static int seek_to(FILE* file, uint64_t pos)
{
    return pos <= (uint64_t)INT64_MAX && fseeko(file, (off_t)pos, SEEK_SET) == 0;
}

static int64_t file_size(const sfile* f)
{
    struct stat st;
    if (fstat(fileno(f->file), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

/* Writes a whole header at byte 0 with positional writes, so the stream's
 * position (where the caller writes samples) stays where it is; a short write
 * is reported with the code of the part that failed (the table of the
 * writers). */
static int write_header(sfile* f, const unsigned char* h, size_t len, const size_t* bounds, const int* codes,
                        int nparts)
{
    size_t w = 0;
    while (w < len)
    {
        const ssize_t k = pwrite(fileno(f->file), h + w, len - w, (off_t)w);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        w += (size_t)k;
    }
    if (w == len) return 0;
    for (int i = 0; i < nparts; ++i)
        if (w < bounds[i]) return codes[i];
    return codes[nparts - 1];
}

static int write_own_header(sfile* f, int64_t samples)
{
    unsigned char h[WAVE_HEADER];
    if (is_aiff(f))
    {
        static const size_t bounds[] = {12, 20, 38, 46, 54};
        static const int codes[] = {1, 2, 3, 4, 5};
        aiff_header(h, &f->info, samples);
        return write_header(f, h, AIFF_HEADER, bounds, codes, 5);
    }
    const uint64_t riff = WAVE_HEADER + (uint64_t)samples * (uint64_t)sbytes(f->info.sampleCode) - 8;
    if (f->info.format == 0 && riff > FOREIGN_LIMIT) f->info.format = 3;
    static const size_t bounds[] = {12, 20, 48, 56, 74, 82, 86, 94};
    static const int codes[] = {1, 2, 3, 2, 3, 2, 3, 4};
    wave_header(h, &f->info, samples);
    return write_header(f, h, WAVE_HEADER, bounds, codes, 8);
}

static int patch32(sfile* f, int64_t at, uint32_t v, int big)
{
    unsigned char b[4];
    if (big)
        put_be32(b, v);
    else
        put_le32(b, v);
    if (!seek_to(f->file, (uint64_t)at) || fwrite(b, 1, 4, f->file) != 4)
    {
        clearerr(f->file);
        return SFILE_EHEADER;
    }
    return 0;
}

/* A foreign header opened for update: only its size fields are brought up to
 * date, and only when the samples run to the end of the file (otherwise the
 * length cannot have changed, see swrite). */
static int patch_foreign(sfile* f)
{
    if (f->dataEnd >= 0) return 0;
    const int64_t size = file_size(f);
    if (size < f->dataOffset) return SFILE_EHEADER;
    const int n = sbytes(f->info.sampleCode);
    const uint64_t samples = (uint64_t)(size - f->dataOffset) / (uint64_t)n;
    const uint64_t bytes = samples * (uint64_t)n;
    const uint64_t frames = samples / (uint64_t)f->info.channels;
    const uint64_t outer = (uint64_t)size - 8;
    int rc = 0, over = 0;
#define PATCH(at, v, big)                                                                                    \
    do                                                                                                       \
    {                                                                                                        \
        const uint64_t v_ = (v);                                                                             \
        if (v_ >= U32MAX) over = 1;                                                                          \
        const int e_ = patch32(f, (at), v_ >= U32MAX ? (uint32_t)U32MAX : (uint32_t)v_, (big));              \
        if (!rc) rc = e_;                                                                                    \
    } while (0)
    if (is_aiff(f))
    {
        PATCH(4, outer, 1);
        if (f->commAt >= 0) PATCH(f->commAt, frames, 1);
        if (f->ssndAt >= 0) PATCH(f->ssndAt + 4, bytes + 8 + f->ssndPad, 1);
    }
    else if (f->ds64At >= 0 && f->info.format == 3)
    {
        unsigned char b[24];
        put_le64(b, outer);
        put_le64(b + 8, bytes);
        put_le64(b + 16, frames);
        if (!seek_to(f->file, (uint64_t)f->ds64At) || fwrite(b, 1, 24, f->file) != 24)
        {
            clearerr(f->file);
            rc = SFILE_EHEADER;
        }
        PATCH(4, U32MAX, 0);
        PATCH(f->dataOffset - 4, U32MAX, 0);
        over = 0; /* the 32-bit fields of RF64 are meant to hold 0xFFFFFFFF */
        if (f->factAt >= 0)
        {
            const int e = patch32(f, f->factAt, sat32(frames), 0);
            if (!rc) rc = e;
        }
    }
    else
    {
        PATCH(4, outer, 0);
        PATCH(f->dataOffset - 4, bytes, 0);
        if (f->factAt >= 0) PATCH(f->factAt, frames, 0);
    }
#undef PATCH
    if (!rc && over) rc = SFILE_ESIZE;
    return rc;
}

static int rewrite_header(sfile* f)
{
    if (f->mode == SFILE_READ) return 0;
    if (fflush(f->file) != 0) return SFILE_ECLOSE;
    if (!f->own) return patch_foreign(f);
    const int64_t size = file_size(f);
    if (size < 0) return SFILE_EHEADER;
    const int64_t samples = size > f->dataOffset ? (size - f->dataOffset) / sbytes(f->info.sampleCode) : 0;
    const int rc = write_own_header(f, samples);
    if (!rc) f->headerAt = samples - samples % f->info.channels;
    return rc;
}

/* While a file of this layer's layout grows, its header follows every
 * headerEvery samples of growth: one positional write of 54 or 94 bytes, no
 * sync. A program that dies before sclose then leaves a file that other
 * readers (which trust the header's sizes) open with all but its last moments.
 * fileEnd is the byte size of the file as the caller knows it. */
static void follow(sfile* f, int64_t fileEnd)
{
    if (!f->own || f->headerEvery <= 0 || fileEnd <= f->dataOffset) return;
    const int64_t samples = (fileEnd - f->dataOffset) / sbytes(f->info.sampleCode);
    /* Counted in whole frames, as AIFF's frame count is: the header of a file
     * that ends inside a frame describes one frame less. */
    const int64_t whole = samples - samples % f->info.channels;
    if (whole - f->headerAt < f->headerEvery) return;
    if (write_own_header(f, samples) == 0) f->headerAt = whole;
}

/* ---- parsing ------------------------------------------------------------- */

/* The header region is read through the handle's conversion buffer with
 * positional reads of SFILE_HEADERWINDOW, so walking many small chunks costs a
 * copy each, not a system call each; the stream's position is not used. */
typedef struct hreader
{
    sfile* f;
    uint64_t at; /* file position of buf[0] */
    size_t len;  /* valid bytes in buf */
} hreader;

static int hread(hreader* r, uint64_t pos, unsigned char* dst, size_t n)
{
    if (pos < r->at || pos - r->at > r->len || r->len - (size_t)(pos - r->at) < n)
    {
        if (pos > (uint64_t)INT64_MAX - SFILE_HEADERWINDOW) return 0;
        size_t got = 0;
        while (got < n)
        {
            const ssize_t k =
                pread(fileno(r->f->file), r->f->buf + got, SFILE_HEADERWINDOW - got, (off_t)(pos + got));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            got += (size_t)k;
        }
        r->at = pos;
        r->len = got;
        if (got < n) return 0;
    }
    memcpy(dst, r->f->buf + (pos - r->at), n);
    return 1;
}

static int wave_format(sfile* f, const unsigned char* b, uint32_t size)
{
    const uint32_t tag = le16(b), channels = le16(b + 2), rate = le32(b + 4), bits = le16(b + 14);
    int code = 0;
    const int intBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    const int floatCode = bits == 32 ? 5 : bits == 64 ? 6 : 0;
    if (tag == 1)
        code = intBits ? (int)bits / 8 : 0;
    else if (tag == 3)
        code = floatCode;
    else if (tag == 0xFFFE)
    {
        /* The SubFormat GUID, when present, says integer or float; without it
         * a 32-bit extensible format is taken as float. */
        if (size >= 40 && le16(b + 16) >= 22)
        {
            const uint32_t sub = le32(b + 24);
            code = sub == 1 ? (intBits ? (int)bits / 8 : 0) : sub == 3 ? floatCode : 0;
        }
        else
            code = bits == 32 ? 5 : intBits ? (int)bits / 8 : 0;
    }
    if (!code || channels == 0 || !rate_ok(rate)) return SFILE_EUNSUPPORTED;
    f->info.sampleCode = code;
    f->info.channels = (int32_t)channels;
    f->info.rate = (float)rate;
    return 0;
}

static int aiff_format(sfile* f, const unsigned char* b)
{
    const uint32_t channels = be16(b), bits = be16(b + 6);
    const double rate = get_extended(b + 8);
    if (f->info.format == 2 && memcmp(b + 18, "NONE", 4) != 0) return SFILE_EUNSUPPORTED;
    if (channels == 0 || !(bits == 8 || bits == 16 || bits == 24 || bits == 32) || !rate_ok(rate))
        return SFILE_EUNSUPPORTED;
    f->info.sampleCode = (int32_t)bits / 8;
    f->info.channels = (int32_t)channels;
    f->info.rate = (float)rate;
    return 0;
}

/* Does the header have exactly this layer's layout (apart from its size
 * fields, which must agree with each other: no chunk after the samples)? */
static int own_layout(sfile* f, hreader* r)
{
    unsigned char h[WAVE_HEADER], g[WAVE_HEADER];
    const int aiff = is_aiff(f);
    const size_t len = aiff ? AIFF_HEADER : WAVE_HEADER;
    if (f->dataOffset != (int64_t)len || f->info.format == 2) return 0;
    if (!hread(r, 0, h, len)) return 0;
    if (aiff)
    {
        aiff_header(g, &f->info, 0);
        if (memcmp(h, g, 4) || memcmp(h + 8, g + 8, 14) || memcmp(h + 26, g + 26, 16) ||
            memcmp(h + 46, g + 46, 8))
            return 0;
        const uint64_t form = be32(h + 4), ssnd = be32(h + 42);
        return (form == U32MAX && ssnd == U32MAX) || (form >= 46 && ssnd == ((form - 46 + 9) & ~1ull));
    }
    wave_header(g, &f->info, 0);
    if (memcmp(h, g, 4) || memcmp(h + 8, g + 8, 12) || memcmp(h + 48, g + 48, 34) ||
        memcmp(h + 86, g + 86, 4))
        return 0;
    if (f->info.format == 0)
    {
        const uint64_t riff = le32(h + 4), data = le32(h + 90);
        return memcmp(h + 20, g + 20, 28) == 0 && data != U32MAX && riff == data + 86;
    }
    return le32(h + 44) == 0 && le64(h + 20) == le64(h + 28) + 86;
}

static int parse(sfile* f, int64_t fileSize)
{
    unsigned char b[40];
    hreader r = {f, 0, 0};
    if (!hread(&r, 0, b, 12)) return SFILE_ENOTSOUND;
    int wave = 0;
    if ((!memcmp(b, "RIFF", 4) || !memcmp(b, "RF64", 4)) && !memcmp(b + 8, "WAVE", 4))
    {
        wave = 1;
        f->info.format = b[1] == 'F' && b[2] == '6' ? 3 : 0;
    }
    else if (!memcmp(b, "FORM", 4) && (!memcmp(b + 8, "AIFF", 4) || !memcmp(b + 8, "AIFC", 4)))
        f->info.format = b[11] == 'F' ? 1 : 2;
    else
        return SFILE_ENOTSOUND;

    const uint64_t total = (uint64_t)fileSize;
    int haveFormat = 0, haveData = 0, plausible = 0, haveDs64 = 0;
    uint64_t ds64Data = 0, declared = 0;
    uint64_t pos = 12;
    for (int chunks = 1;; ++chunks)
    {
        if (chunks > SFILE_MAXCHUNKS) return SFILE_ECHUNKS;
        if (!hread(&r, pos, b, 8)) return wave ? SFILE_EHEADER : SFILE_EAIFFEND;
        const uint32_t size = wave ? le32(b + 4) : be32(b + 4);
        const uint64_t body = pos + 8;
        /* Every skip is an absolute target past this chunk's header, so the
         * parse only ever moves forward. */
        uint64_t next = body + size + (size & 1u);
        char id[4];
        memcpy(id, b, 4);
        if (wave && !memcmp(id, "fmt ", 4))
        {
            if (size < 16) return SFILE_ECHUNK;
            if (!hread(&r, body, b, size < 40 ? size : 40)) return SFILE_ECHUNK;
            const int e = wave_format(f, b, size);
            if (e) return e;
            haveFormat = 1;
        }
        else if (wave && !memcmp(id, "ds64", 4))
        {
            if (size < 28) return SFILE_ECHUNK;
            if (!hread(&r, body, b, 28)) return SFILE_ECHUNK;
            ds64Data = le64(b + 8);
            haveDs64 = 1;
            f->ds64At = (int64_t)body;
        }
        else if (wave && !memcmp(id, "data", 4))
        {
            f->dataOffset = (int64_t)body;
            haveData = 1;
            const int big = f->info.format == 3 && size == U32MAX && haveDs64;
            declared = big ? ds64Data : size;
            plausible = declared > 0 && (big || size != U32MAX) && body <= total && declared <= total - body;
            next = plausible ? body + declared + (declared & 1u) : total;
        }
        else if (wave && !memcmp(id, "fact", 4))
        {
            if (size < 4) return SFILE_EDATAHEADER;
            if (!hread(&r, body, b, 4)) return SFILE_EDATAHEADER;
            f->factAt = (int64_t)body;
        }
        else if (!wave && !memcmp(id, "COMM", 4))
        {
            const uint32_t need = f->info.format == 2 ? 22 : 18;
            if (size < need) return SFILE_ECHUNK;
            if (!hread(&r, body, b, need)) return SFILE_ECHUNK;
            const int e = aiff_format(f, b);
            if (e) return e;
            haveFormat = 1;
            f->commAt = (int64_t)body + 2;
        }
        else if (!wave && !memcmp(id, "SSND", 4))
        {
            if (size < 8) return SFILE_EDATAHEADER;
            if (!hread(&r, body, b, 8)) return SFILE_EDATAHEADER;
            const uint32_t offset = be32(b);
            /* Whatever the chunk's size says, the samples start inside the file. */
            if (body + 8 + offset > total) return SFILE_EDATAHEADER;
            f->dataOffset = (int64_t)(body + 8 + offset);
            f->ssndAt = (int64_t)pos;
            f->ssndPad = offset;
            haveData = 1;
            const int known = size != U32MAX && body <= total && size <= total - body;
            if (known && offset > size - 8) return SFILE_EDATAHEADER;
            declared = known ? size - 8 - offset : 0;
            plausible = known && declared > 0;
            next = plausible ? body + size + (size & 1u) : total;
        }
        if (haveData && haveFormat)
        {
            const uint64_t end = (uint64_t)f->dataOffset + declared;
            f->own = own_layout(f, &r);
            f->dataEnd = !f->own && plausible && end < total ? (int64_t)end : -1;
            return seek_to(f->file, (uint64_t)f->dataOffset) ? 0 : SFILE_EHEADER;
        }
        if (next > (uint64_t)INT64_MAX) return wave ? SFILE_EHEADER : SFILE_EAIFFEND;
        pos = next;
    }
}

/* ---- open and close ------------------------------------------------------ */

static sfile* fail(sfile* f, FILE* file, int fd, int code)
{
    if (file)
        fclose(file);
    else if (fd >= 0)
        close(fd);
    free(f);
    lastError = code;
    return NULL;
}

static sfile* open_fd(int fd, sfile_mode mode, sfile_info* info)
{
    static const char* const modes[4] = {"rb", "wb", "r+b", "w+b"};
    sfile* f = (sfile*)calloc(1, sizeof(sfile));
    if (!f) return fail(NULL, NULL, fd, SFILE_EOPEN);
    FILE* file = fdopen(fd, modes[mode]);
    if (!file) return fail(f, NULL, fd, SFILE_EOPEN);
    /* Unbuffered: sread and swrite move large blocks anyway, and a full disk
     * is then seen by the write that meets it, not by a later flush. */
    setvbuf(file, NULL, _IONBF, 0);
    f->file = file;
    f->mode = mode;
    f->dataEnd = -1;
    f->ds64At = f->factAt = f->commAt = f->ssndAt = -1;
    if (mode == SFILE_WRITE || mode == SFILE_WRITEREAD)
    {
        f->info = *info;
        if (f->info.format == 2) f->info.format = 1;
        f->own = 1;
        f->dataOffset = is_aiff(f) ? AIFF_HEADER : WAVE_HEADER;
        f->error = write_own_header(f, 0);
        if (!f->error && !seek_to(f->file, (uint64_t)f->dataOffset)) f->error = SFILE_EHEADER;
    }
    else
    {
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(f, file, -1, SFILE_EOPEN);
        f->info.rate = -1.0f;
        f->error = parse(f, (int64_t)st.st_size);
        if (!f->error && st.st_size > f->dataOffset)
        {
            const int64_t samples = (st.st_size - f->dataOffset) / sbytes(f->info.sampleCode);
            f->headerAt = samples - samples % f->info.channels;
        }
    }
    if (f->error) return fail(f, file, -1, f->error);
    /* A twentieth of a second of audio between header updates while the file
     * grows: with the recorder's own lag, a reader that trusts the header loses
     * less than a tenth of a second of a recording cut off at any moment. */
    f->headerEvery =
        ((int64_t)(f->info.rate / 20.0f) > 0 ? (int64_t)(f->info.rate / 20.0f) : 1) * f->info.channels;
    *info = f->info;
    return f;
}

static int is_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

sfile* sfdopen(int fd, sfile_mode mode, sfile_info* info)
{
    if (fd < 0 || (int)mode < 0 || (int)mode > 3 || !info) return fail(NULL, NULL, fd, SFILE_EOPEN);
    if (!is_regular(fd)) return fail(NULL, NULL, fd, SFILE_ENOTFILE);
    if ((mode == SFILE_WRITE || mode == SFILE_WRITEREAD))
    {
        if (!info_ok_for_writing(info)) return fail(NULL, NULL, fd, SFILE_EUNSUPPORTED);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return fail(NULL, NULL, fd, SFILE_EOPEN);
    }
    return open_fd(fd, mode, info);
}

sfile* sopen(const char* path, sfile_mode mode, sfile_info* info)
{
    static const int flags[4] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR, O_RDWR | O_CREAT | O_TRUNC};
    if (!path || (int)mode < 0 || (int)mode > 3 || !info) return fail(NULL, NULL, -1, SFILE_EOPEN);
    /* Refuse an invalid format before anything is created or truncated. */
    if ((mode == SFILE_WRITE || mode == SFILE_WRITEREAD) && !info_ok_for_writing(info))
        return fail(NULL, NULL, -1, SFILE_EUNSUPPORTED);
    /* Non-blocking, so that a named pipe (or a device) cannot hold the open
     * until a partner appears; what is not a regular file is then refused
     * before a byte is read or written. Truncation cannot touch such files. */
    const int fd = open(path, flags[mode] | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return fail(NULL, NULL, -1, errno == EISDIR || errno == ENXIO ? SFILE_ENOTFILE : SFILE_EOPEN);
    if (!is_regular(fd)) return fail(NULL, NULL, fd, SFILE_ENOTFILE);
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(NULL, NULL, fd, SFILE_EOPEN);
    return open_fd(fd, mode, info);
}

int ssync(sfile* f)
{
    if (!f) return 0;
    int rc = rewrite_header(f);
    if (fflush(f->file) != 0 || fsync(fileno(f->file)) != 0)
        if (!rc) rc = SFILE_ECLOSE;
    if (rc) f->error = rc;
    return rc;
}

int supdate(sfile* f)
{
    if (!f) return 0;
    const int rc = rewrite_header(f);
    if (rc) f->error = rc;
    return rc;
}

int sclose(sfile* f)
{
    if (!f) return 0;
    int rc = rewrite_header(f);
    if (fflush(f->file) != 0 && !rc) rc = SFILE_ECLOSE;
    if (fclose(f->file) != 0 && !rc) rc = SFILE_ECLOSE;
    free(f);
    return rc;
}

/* ---- lengths ------------------------------------------------------------- */

int64_t ssamples(sfile* f)
{
    if (!f) return -1;
    int64_t end = f->dataEnd;
    if (end < 0 && (end = file_size(f)) < 0) return -1;
    return end > f->dataOffset ? (end - f->dataOffset) / sbytes(f->info.sampleCode) : 0;
}

int64_t smaxsamples(const sfile* f)
{
    if (!f) return 0;
    const int n = sbytes(f->info.sampleCode);
    if (f->own) return INT64_MAX;
    if (f->dataEnd >= 0) return (f->dataEnd - f->dataOffset) / n;
    if (f->info.format == 3 && f->ds64At >= 0) return INT64_MAX;
    /* The outer size (offset + bytes - 8) bounds every other size field. */
    const int64_t fit = ((int64_t)FOREIGN_LIMIT + 8 - f->dataOffset) / n;
    const int64_t now = ssamples((sfile*)f);
    return now > fit ? now : fit;
}

/* ---- samples ------------------------------------------------------------- */

/* A float sample the engine can take: finite and within SFILE_SAMPLE_LIMIT
 * (larger ones overflow the beamformers' sums into infinities). */
static int usable(float v)
{
    return isfinite(v) && fabsf(v) <= SFILE_SAMPLE_LIMIT;
}

/* Returns how many float samples were not usable (and were given as 0). */
static int64_t decode(const sfile* f, const unsigned char* s, float* d, int64_t n)
{
    int64_t invalid = 0;
    const int code = f->info.sampleCode;
    if (is_aiff(f))
    {
        const int w = code;
        const float k = 1.0f / 2147483648.0f;
        for (int64_t i = 0; i < n; ++i, s += w)
        {
            uint32_t u = (uint32_t)s[0] << 24;
            if (w > 1) u |= (uint32_t)s[1] << 16;
            if (w > 2) u |= (uint32_t)s[2] << 8;
            if (w > 3) u |= (uint32_t)s[3];
            d[i] = (float)(int32_t)u * k;
        }
        return 0;
    }
    switch (code)
    {
    case 1:
        for (int64_t i = 0; i < n; ++i)
            d[i] = (float)((int)s[i] - 128) * (1.0f / 128.0f);
        break;
    case 2:
        for (int64_t i = 0; i < n; ++i, s += 2)
            d[i] = (float)(int16_t)(uint16_t)le16(s) * (1.0f / 32768.0f);
        break;
    case 3:
    {
        /* Three 32-bit words hold four samples; each lands in the top of a
         * 32-bit value (sign included) and is scaled from there. */
        int64_t i = 0;
        for (; i + 4 <= n; i += 4, s += 12)
        {
            const uint32_t w0 = le32(s), w1 = le32(s + 4), w2 = le32(s + 8);
            d[i] = (float)(int32_t)(w0 << 8) * (1.0f / 2147483648.0f);
            d[i + 1] = (float)(int32_t)((w0 >> 16 | w1 << 16) & 0xFFFFFF00u) * (1.0f / 2147483648.0f);
            d[i + 2] = (float)(int32_t)((w1 >> 8 | w2 << 24) & 0xFFFFFF00u) * (1.0f / 2147483648.0f);
            d[i + 3] = (float)(int32_t)(w2 & 0xFFFFFF00u) * (1.0f / 2147483648.0f);
        }
        for (; i < n; ++i, s += 3)
            d[i] = (float)(int32_t)((uint32_t)s[0] << 8 | (uint32_t)s[1] << 16 | (uint32_t)s[2] << 24) *
                   (1.0f / 2147483648.0f);
        break;
    }
    case 4:
        for (int64_t i = 0; i < n; ++i, s += 4)
            d[i] = (float)(int32_t)le32(s) * (1.0f / 2147483648.0f);
        break;
    case 5:
        for (int64_t i = 0; i < n; ++i, s += 4)
        {
            const uint32_t u = le32(s);
            float v;
            memcpy(&v, &u, 4);
            const int ok = usable(v);
            invalid += !ok;
            d[i] = ok ? v : 0.0f;
        }
        break;
    case 6:
        for (int64_t i = 0; i < n; ++i, s += 8)
        {
            const uint64_t u = le64(s);
            double v;
            memcpy(&v, &u, 8);
            const float x = (float)v;
            const int ok = usable(x);
            invalid += !ok;
            d[i] = ok ? x : 0.0f;
        }
        break;
    }
    return invalid;
}

/* trunc(x * scale) in single precision, clamped to lo..hi; NaN gives 0. */
static int32_t quantise(float x, float scale, int32_t lo, int32_t hi)
{
    const float v = truncf(x * scale);
    if (v != v) return 0;
    if (v >= -(float)lo) return hi; /* -lo is a power of two, exact in float */
    if (v <= (float)lo) return lo;
    return (int32_t)v;
}

/* The same for bounds that are exact in single precision (widths up to 24
 * bits): clamping before the truncating conversion gives the same integer,
 * without branches, so the loops vectorise. */
static inline int32_t quantise_small(float x, float scale, float lo, float hi)
{
    float v = x * scale;
    v = v != v ? 0.0f : v;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return (int32_t)v;
}

static void encode(const sfile* f, const float* s, unsigned char* d, int64_t n)
{
    const int code = f->info.sampleCode;
    if (is_aiff(f))
    {
        const int w = code;
        for (int64_t i = 0; i < n; ++i, d += w)
        {
            const uint32_t u = (uint32_t)quantise(s[i], 2147483648.0f, INT32_MIN, INT32_MAX);
            d[0] = (unsigned char)(u >> 24);
            if (w > 1) d[1] = (unsigned char)(u >> 16);
            if (w > 2) d[2] = (unsigned char)(u >> 8);
            if (w > 3) d[3] = (unsigned char)u;
        }
        return;
    }
    switch (code)
    {
    case 1:
        for (int64_t i = 0; i < n; ++i)
            d[i] = (unsigned char)(quantise_small(s[i], 128.0f, -128.0f, 127.0f) + 128);
        break;
    case 2:
        for (int64_t i = 0; i < n; ++i, d += 2)
            put_le16(d, (uint32_t)quantise_small(s[i], 32768.0f, -32768.0f, 32767.0f));
        break;
    case 3:
    {
        /* The recording format: quantise a run (a loop that vectorises), then
         * pack four samples into three 32-bit words. */
        int32_t q[1024];
        for (int64_t at = 0; at < n; at += 1024)
        {
            const int m = (int)(n - at < 1024 ? n - at : 1024);
            for (int i = 0; i < m; ++i)
                q[i] = quantise_small(s[at + i], 8388608.0f, -8388608.0f, 8388607.0f);
            int i = 0;
            for (; i + 4 <= m; i += 4, d += 12)
            {
                const uint32_t a = (uint32_t)q[i], b = (uint32_t)q[i + 1], c = (uint32_t)q[i + 2],
                               e = (uint32_t)q[i + 3];
                put_le32(d, (a & 0xFFFFFFu) | b << 24);
                put_le32(d + 4, (b >> 8 & 0xFFFFu) | c << 16);
                put_le32(d + 8, (c >> 16 & 0xFFu) | e << 8);
            }
            for (; i < m; ++i, d += 3)
            {
                d[0] = (unsigned char)q[i];
                d[1] = (unsigned char)((uint32_t)q[i] >> 8);
                d[2] = (unsigned char)((uint32_t)q[i] >> 16);
            }
        }
        break;
    }
    case 4:
        for (int64_t i = 0; i < n; ++i, d += 4)
            put_le32(d, (uint32_t)quantise(s[i], 2147483648.0f, INT32_MIN, INT32_MAX));
        break;
    case 5:
        for (int64_t i = 0; i < n; ++i, d += 4)
        {
            uint32_t u;
            memcpy(&u, &s[i], 4);
            put_le32(d, u);
        }
        break;
    case 6:
        for (int64_t i = 0; i < n; ++i, d += 8)
        {
            const double v = s[i];
            uint64_t u;
            memcpy(&u, &v, 8);
            put_le64(d, u);
        }
        break;
    }
}

/* Samples that fit before a foreign file's trailing chunks, from the stream's
 * position (n itself when the samples run to the end of the file). */
static int64_t room(sfile* f, int64_t n, int bps)
{
    if (f->dataEnd < 0) return n;
    const off_t p = ftello(f->file);
    if (p < 0) return 0;
    const int64_t left = p < f->dataEnd ? (f->dataEnd - (int64_t)p) / bps : 0;
    return n < left ? n : left;
}

int64_t sread(float* dst, int64_t n, sfile* f)
{
    if (!f || !dst || n <= 0 || f->mode == SFILE_WRITE) return 0;
    const int bps = sbytes(f->info.sampleCode);
    n = room(f, n, bps);
    const int64_t chunk = SFILE_BUFBYTES / bps;
    int64_t done = 0;
    while (done < n)
    {
        const int64_t k = n - done < chunk ? n - done : chunk;
        const size_t want = (size_t)(k * bps);
        const size_t got = fread(f->buf, 1, want, f->file);
        const int64_t whole = (int64_t)got / bps;
        f->unusable += decode(f, f->buf, dst + done, whole);
        done += whole;
        if (got < want)
        {
            if (ferror(f->file)) f->error = SFILE_EIO;
            clearerr(f->file);
            break;
        }
    }
    return done;
}

/* A write that the disk cut short ends on the last whole frame: the partial
 * frame's bytes that this call appended are cut off again, the stream is put
 * back at the frame's end and the count says how far that is, so the caller's
 * next write (once there is room) continues with the right channel order.
 * start: where this call began writing; before: the file's size then (or -1);
 * wrote: the bytes it managed. Returns the whole samples kept. */
static int64_t cut_to_frame(sfile* f, int64_t start, int64_t before, int64_t wrote, int bps)
{
    const int64_t frameBytes = (int64_t)bps * f->info.channels;
    int64_t keep = start + wrote / bps * bps;
    if (start >= f->dataOffset)
    {
        keep = f->dataOffset + (start + wrote - f->dataOffset) / frameBytes * frameBytes;
        if (keep < start) keep = start;
    }
    const int64_t size = before > keep ? before : keep;
    if (before >= 0 && start + wrote > size && ftruncate(fileno(f->file), (off_t)size) != 0)
    {
        /* Shrinking a file we may write does not fail; should it, the count
         * and the stream stay right and only the file keeps a partial frame. */
    }
    fseeko(f->file, (off_t)keep, SEEK_SET);
    follow(f, size);
    return (keep - start) / bps;
}

int64_t swrite(const float* src, int64_t n, sfile* f)
{
    if (!f || !src || n <= 0 || f->mode == SFILE_READ) return 0;
    const int bps = sbytes(f->info.sampleCode);
    const int64_t fits = room(f, n, bps);
    const int64_t chunk = SFILE_BUFBYTES / bps;
    const int64_t start = (int64_t)ftello(f->file);
    struct stat st;
    const int64_t before = fstat(fileno(f->file), &st) == 0 ? (int64_t)st.st_size : -1;
    int64_t done = 0;
    while (done < fits)
    {
        const int64_t k = fits - done < chunk ? fits - done : chunk;
        const size_t want = (size_t)(k * bps);
        encode(f, src + done, f->buf, k);
        const size_t put = fwrite(f->buf, 1, want, f->file);
        if (put < want)
        {
            const int e = errno;
            f->error = e == ENOSPC || e == EFBIG || e == EDQUOT ? SFILE_EFULL : SFILE_EIO;
            clearerr(f->file);
            if (start < 0) return done + (int64_t)put / bps;
            return cut_to_frame(f, start, before, done * bps + (int64_t)put, bps);
        }
        done += k;
        if (start >= 0)
        {
            const int64_t end = start + done * bps;
            follow(f, end > before ? end : before);
        }
    }
    if (fits < n) f->error = SFILE_EIO;
    return done;
}
