/* Sound-file layer: uncompressed multichannel WAVE, RF64 and AIFF files (and
 * AIFC with uncompressed samples for reading) behind one handle. Samples cross
 * the interface as 32-bit floats in -1..1, interleaved frame by frame; every
 * count is in samples (frames x channels), never in frames.
 *
 * Plain C, usable from C++. A handle belongs to one thread at a time; the layer
 * keeps no global state except the per-thread error of the last failed open.
 * Files whose header has this layer's own layout (the 94-byte WAVE/RF64 header
 * or the 54-byte AIFF header below) are read whole from their size, so a file
 * whose writer stopped before sclose still reads completely; files written by
 * other software are read up to their declared data size when it is plausible,
 * so chunks after the samples are never taken for samples. */
#ifndef TERVIK_SFILE_H
#define TERVIK_SFILE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /* The format of a file: filled by the caller for writing, overwritten by the
     * layer with what it parsed for reading. */
    typedef struct sfile_info
    {
        int32_t format;     /* 0 WAVE, 1 AIFF, 2 AIFC, 3 WAVE with a ds64 chunk (RF64) */
        int32_t sampleCode; /* 1..4 integers of that many bytes (8-bit WAVE unsigned), 5 float32, 6 float64 */
        int32_t channels;   /* channels per frame, 1..65535 */
        float rate;         /* frames per second (Hz), 1..1000000 */
    } sfile_info;

    typedef enum sfile_mode
    {
        SFILE_READ = 0,     /* "rb": parse an existing file */
        SFILE_WRITE = 1,    /* "wb": create or truncate, header for zero samples */
        SFILE_UPDATE = 2,   /* "r+b": parse an existing file, write into it */
        SFILE_WRITEREAD = 3 /* "w+b": create or truncate, header for zero samples, readable */
    } sfile_mode;

    /* Error codes kept in sfile.error (and returned by serror after a failed open). */
    enum
    {
        SFILE_EHEADER = 1, /* parser: no chunk header before format and samples; writer: RIFF/FORM header */
        SFILE_ECHUNKHEADER = 2, /* writer: a chunk header */
        SFILE_ECHUNK = 3,       /* parser: fixed part of "fmt ", "ds64", "COMM" short; writer: a chunk body */
        SFILE_EDATAHEADER = 4,  /* parser: fixed part of "fact", "SSND" short; writer: "data"/"SSND" header */
        SFILE_ESSNDFIELDS = 5,  /* writer: SSND offset and block size */
        SFILE_EUNSUPPORTED = 6, /* sample format, width, channel count or rate this layer refuses */
        SFILE_EIO = 7,          /* reading or writing samples failed (not an end of file) */
        SFILE_ENOTSOUND = 8,    /* neither RIFF/RF64 WAVE nor FORM AIFF/AIFC */
        SFILE_EAIFFEND = 9,     /* an AIFF file ended before both "COMM" and "SSND" */
        SFILE_ESIZE = 10,       /* a foreign header's size fields cannot describe the new length */
        SFILE_EOPEN = 11,       /* the file could not be opened, or no memory */
        SFILE_ECLOSE = 12,      /* flushing, syncing or closing the stream failed */
        SFILE_ECHUNKS = 13,     /* more chunks before the samples than any sound file has (SFILE_MAXCHUNKS) */
        SFILE_ENOTFILE = 14,    /* not a regular file: a pipe, a device or a folder */
        SFILE_EFULL = 15        /* writing: the disk (or the file-size limit) is full */
    };

/* Chunks the parser walks before it gives up on a file: real sound files
 * have a few dozen at most. */
#define SFILE_MAXCHUNKS 100000

/* Conversion buffer inside every handle, so sread and swrite never allocate.
 * 1 MiB: a recorder block (a 33 ms tick of 84 channels at 96 kHz, 24-bit, is
 * 806 kB) goes to the disk in one write; in 64 KiB pieces the recorder wrote
 * about 0.65 times as fast as one plain write of the same bytes. */
#define SFILE_BUFBYTES 1048576

/* The window of the buffer that the header parser reads at a time. */
#define SFILE_HEADERWINDOW 65536

/* Float samples beyond this magnitude (180 dB above full scale) are not a
 * recording's: they read as 0, as NaN and infinity do. Somewhere between
 * 1e25 and 1e30 the beamformers' sums overflow, and such samples would reach
 * the device as infinities. */
#define SFILE_SAMPLE_LIMIT 1.0e9f

    /* The handle. The first five fields are the public record; callers position
     * `file` themselves (fseeko to dataOffset + sample index x bytes per sample)
     * before sread and swrite. The remaining fields are the layer's own. */
    typedef struct sfile
    {
        sfile_info info;
        FILE* file;         /* unbuffered stdio stream, 64-bit offsets */
        int32_t error;      /* 0, or one of the codes above */
        int64_t dataOffset; /* byte position of the first sample */
        int32_t mode;       /* the sfile_mode it was opened with */

        int64_t dataEnd;  /* byte position after the last sample, or -1: samples run to the end of the file */
        int32_t own;      /* 1: the header has this layer's layout and is rewritten whole on close */
        int64_t ds64At;   /* byte position of a foreign ds64 chunk body, or -1 */
        int64_t factAt;   /* byte position of a foreign fact frame count, or -1 */
        int64_t commAt;   /* byte position of a foreign COMM frame count, or -1 */
        int64_t ssndAt;   /* byte position of a foreign SSND chunk header, or -1 */
        uint32_t ssndPad; /* the SSND offset field of a foreign AIFF */
        /* Float samples that sread found unusable (NaN, infinity, beyond
         * SFILE_SAMPLE_LIMIT) and gave as 0, counted from sopen on (the caller
         * may reset it). */
        int64_t unusable;
        /* Samples of growth after which swrite brings this layer's own header
         * up to date (one positional write, no sync): a twentieth of a second
         * of audio from sopen on; 0 leaves it to ssync and sclose. */
        int64_t headerEvery;
        int64_t headerAt; /* whole frames' samples the header describes (or the file held at open) */
        unsigned char buf[SFILE_BUFBYTES];
    } sfile;

    /* Bytes per sample of a sample code (1, 2, 3, 4, 4, 8 for codes 1..6; 0 otherwise). */
    int sbytes(int32_t sampleCode);

    /* Opens path. Write modes validate *info first (nothing is created or
     * truncated for an invalid format), then create or truncate the file and
     * write a header for zero samples: formats 1 and 2 give AIFF (54 bytes),
     * 0 and 3 WAVE (94 bytes). Read modes parse and validate the header
     * (through a buffer; at most SFILE_MAXCHUNKS chunks before the samples) and
     * position the stream at the first sample. Anything but a regular file (a
     * named pipe, a device, a folder) is refused without waiting on it and
     * without a byte read or written (SFILE_ENOTFILE). On success *info
     * receives the handle's format. Returns null on any failure, with nothing
     * left open; the error code is then available from serror(). Allocates
     * the handle (about 1 MiB, zeroed lazily by the system); message or worker thread. */
    sfile* sopen(const char* path, sfile_mode mode, sfile_info* info);

    /* Like sopen, over a descriptor the caller created (for example exclusively
     * with mkstemp); the handle takes ownership of fd and closes it on failure.
     * In write modes the file is truncated first. A descriptor of anything but
     * a regular file is refused (SFILE_ENOTFILE). */
    sfile* sfdopen(int fd, sfile_mode mode, sfile_info* info);

    /* Error code of the last sopen/sfdopen on this thread that returned null. */
    int serror(void);

    /* Reads up to n samples at the stream's position into dst (n floats,
     * interleaved), never past the end of the sample data. Returns the whole
     * samples read: 0 at the end, in write-only mode, or on an I/O error (which
     * also sets error to SFILE_EIO). Float samples that are not finite or
     * exceed SFILE_SAMPLE_LIMIT read as 0 and are counted in unusable. Allocates nothing; any one thread. */
    int64_t sread(float* dst, int64_t n, sfile* f);

    /* Converts and writes n samples from src at the stream's position. Returns
     * the samples written; 0 in read mode. A short count means:
     *  - the disk refused the rest (error SFILE_EFULL when it is full or the
     *    file-size limit is reached, SFILE_EIO otherwise). The count then ends
     *    on the last whole frame (counted from the first sample), the bytes of
     *    a partial frame this call appended are cut off again and the stream
     *    stands at that frame's end, so a later write continues in step;
     *  - or the samples would have run into chunks that follow a foreign
     *    file's sample data (SFILE_EIO).
     * While a file of this layer's layout grows, its header's sizes are
     * brought up to date every headerEvery samples (a twentieth of a second of
     * audio) with one positional write, without moving the stream or syncing.
     * Allocates nothing; one fstat and one ftello per call. */
    int64_t swrite(const float* src, int64_t n, sfile* f);

    /* Whole samples the file holds now (its data end, or its size for samples
     * that run to the end). -1 when the size cannot be taken. */
    int64_t ssamples(sfile* f);

    /* Largest number of samples the file can hold, updated in place, without a
     * change of its header's layout: INT64_MAX for this layer's own layout and
     * for RF64; the present length for a foreign file with chunks after its
     * samples; for other foreign headers the length at which a 32-bit size field
     * would pass 0x7FFFFFFF (or the present length, if larger). */
    int64_t smaxsamples(const sfile* f);

    /* Writing modes: rewrites the header for the present length, flushes the
     * stream and forces the file's data to the disk (fsync). Returns 0 or the
     * error code (also kept in error). Read mode: only syncs. */
    int ssync(sfile* f);

    /* Writing modes: brings the header's sizes up to date for the present
     * length now, as sclose does, without closing or syncing (one positional
     * write; a foreign header has its size fields patched). Returns 0 or the
     * error code (also kept in error). Read mode: does nothing. */
    int supdate(sfile* f);

    /* Writing modes (1, 2, 3): rewrites the header for (file size - dataOffset) /
     * bytes per sample samples (this layer's layout), or patches only the size
     * fields of a foreign header opened for update. Then closes the stream and
     * frees the handle, whatever happened. Returns 0 on success, else the error
     * code of the first failure of the header rewrite, the flush or the close
     * (short swrite calls were already reported by their counts). A null handle
     * returns 0. */
    int sclose(sfile* f);

#ifdef __cplusplus
}
#endif

#endif
