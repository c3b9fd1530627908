// A recording on disk: an optional base file plus a temporary overlay file that
// receives newly recorded blocks at their own sample positions.
#pragma once

#include "formats/metadata.h"
#include "recording/sfile.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace tervik
{
// Recording never touches the base file: blocks go into the overlay, and
// `segments` says which sample ranges live there. Reading merges both files by
// that map; saving merges them into the base file, into a new file, or renames
// the overlay. The overlay is an ordinary sound file with a valid header in
// `tmpDir`, so a recording survives a crash and can be adopted at the next start.
//
// One owner per overlay: while a recording holds its overlay (from the file's
// creation or adoption until it is saved away or deleted) it holds an
// exclusive advisory lock (flock) on it. Another instance's start-up recovery
// takes only files whose lock it can get (tmpInUse), so a live recording is
// never opened, offered or deleted by a second instance, however it was
// started. A crashed or killed instance holds no lock: its files recover.
//
// All positions and lengths are in samples (frames x channels). No lock of its
// own: the owner serialises every call (the document's mutex); the recorder
// runs on a thread of its own, playback refill on the message thread, export on
// its own thread.
// Failures are thrown as std::string: "No such tmp file", "No such file",
// "No filename", "Write error", "Read error", "Disk full", and for a file that
// cannot be opened the reason (openFailure).
class DiskAudio
{
public:
    int64_t pos = 0;     // current position, samples; shared by reading and recording
    bool eof = false;    // a read came up short; cleared by every seek
    std::string name;    // path of the base file; empty until the recording is saved
    std::string tmpName; // path of the overlay file; empty until the first recorded block
    // start -> length, in samples: the ranges whose samples live in the overlay.
    // Segments neither overlap nor touch.
    std::map<int64_t, int64_t> segments;
    sfile_info info;           // format of the recording (the base file's once one is opened)
    sfile* baseFile = nullptr; // base file opened for reading; owned
    sfile* tmpFile = nullptr;  // overlay opened for writing and reading; owned

    // Folder of overlay files: $TMPDIR when set and not empty, else "/var/tmp".
    // Applies to overlays created afterwards. Message thread.
    static std::string tmpDir;
    // The built-in folder: $TMPDIR when set and not empty, else "/var/tmp"
    // (tmpDir's initial value). Any thread; allocates.
    static std::string defaultTmpDir();
    // Overlay files are tmpDir + "/" + this prefix + six unique characters.
    static constexpr const char* tmpPrefix = "tervikapp.tmpfile.";

    // A new recording in the given format, with no base file and no overlay.
    explicit DiskAudio(const sfile_info& format) noexcept : info(format) {}
    // Closes both files and deletes the overlay file when it is open: an
    // unsaved recording is lost with its owner (but survives a crash).
    ~DiskAudio();
    DiskAudio(const DiskAudio&) = delete;
    DiskAudio& operator=(const DiskAudio&) = delete;

    // Mode 3 (write and read): opens the overlay for new blocks, creating it
    // exclusively (mode 0600) under a unique name in tmpDir the first time and
    // again exclusively at the same path after a save freed it; an overlay that
    // still holds recorded segments is reopened, never truncated. Mode 2
    // (update): reopens the existing overlay tmpName and takes its format into
    // `info`. Throws "No such tmp file". Message thread; allocates.
    void openTmp(sfile_mode mode);

    // Clears eof; whence 0 sets pos = frames x channels, 1 adds it, 2 goes to
    // the end of the longer of base file and overlay plus frames x channels
    // (opening the base file when `name` is set; throws openFailure's text).
    void seek(int64_t frames, int whence);

    // Reads up to `frames` interleaved frames (dst: frames x channels floats)
    // from pos, merging base file and overlay; advances pos and sets eof when
    // short. Returns {whole frames read, samples of a last incomplete frame}.
    // Samples that are not usable (sread: NaN, infinite, beyond
    // SFILE_SAMPLE_LIMIT) read as 0 and are added to invalidSamples.
    // Never opens a file and never allocates (playback refill, export thread).
    std::pair<int, int> read(float* dst, int frames);

    // Stores the recording under target (empty: under `name`), see the .cpp
    // for the three ways. On success the overlay file is gone and `segments`
    // is empty; on failure both the base file and the overlay are as they were
    // (apart from samples already written over inside the base file by a
    // failed in-place save), so the recording can be saved again. Throws
    // "No filename", "No such tmp file", "No such file", "Write error",
    // "Read error". Message thread; allocates a 1 MiB copy buffer.
    void save(std::string target);

    // The recorder's write of one block: opens the overlay (mode 3) when it is
    // not open, writes `samples` floats at pos, merges the written range into
    // `segments` and advances pos. Returns `samples`. When the disk refuses
    // part of the block, the recording keeps every whole frame that was
    // written (pos and `segments` end on it, the overlay holds nothing after
    // it) and throws "Disk full" (no space, or the file-size limit) or
    // "Write error" (anything else); recording may go on from pos once there
    // is room. While the overlay grows its header follows every twentieth of
    // a second of audio, so that a crash leaves a file other programs open too.
    // Throws "No such tmp file" when the overlay cannot be created. The
    // recorder's thread, holding the owner's lock; allocates only for a new
    // segment.
    int64_t record(const float* src, int64_t samples);

    // Start-up recovery of a leftover overlay: tmpName = path, reopened in
    // update mode (its format into `info`), one segment over all its samples,
    // and its lock taken. Only a regular file owned by the effective user is
    // opened, never through a symbolic link. For a recording that has no
    // overlay yet. Throws "No such tmp file", or kInUse when another recording
    // holds the file's lock (tmpName and the files then stay as they were).
    void adoptTmp(const std::string& path);
    static constexpr const char* kInUse = "The file is being recorded by another running instance";

    // Whether a recording (of this or another process) holds the lock of the
    // overlay at `path`. Opens the file without following a link and without
    // waiting; false when it cannot be opened. Any thread.
    static bool tmpInUse(const std::string& path);

    // Closes and deletes the overlay file (when open), releases its lock and
    // empties `segments`; before another file is opened into the same recording.
    void discardTmp() noexcept;
    // Lets go of the overlay without deleting it: closes it, releases its lock,
    // forgets its name and `segments` (an adoption that failed; the file stays
    // for the next start).
    void releaseTmp() noexcept;

    // Samples of this recording's files that were not usable (NaN, infinity,
    // beyond SFILE_SAMPLE_LIMIT) and were read as 0, counted by read() since the owner last
    // set it to 0 (when it opens another file); and whether the user was told
    // (takeInvalidNotice).
    std::int64_t invalidSamples = 0;
    bool invalidSamplesTold = false;
    // True once, the first time it is called after a read met invalid
    // samples: whoever tells the user (a document's window, the export
    // window) asks here, so the user hears of it once per file.
    bool takeInvalidNotice() noexcept
    {
        if (invalidSamples == 0 || invalidSamplesTold) return false;
        invalidSamplesTold = true;
        return true;
    }

    // Why `path` cannot be opened as a sound file, after sopen failed with
    // sfile error `code`: "No such file" when nothing is there, else what is
    // wrong ("a folder, not a sound file", "not a sound file", "the header is
    // cut off", "Unrecognized device" for a format the layer refuses, ...).
    // Any thread; allocates.
    static std::string openFailure(const std::string& path, int code);

    // Merges the recorded range [a, b) into `segments`: every segment that
    // overlaps or touches it is absorbed into one.
    void addSegment(int64_t a, int64_t b);

private:
    // The overlay's lock: a descriptor of the overlay's open file description
    // that holds flock(LOCK_EX); -1 while this recording owns no overlay.
    int tmpLock = -1;
    // Takes the lock on `fd` (an open overlay) without waiting and keeps it
    // (a duplicate of fd). False when another description holds it.
    bool lockTmp(int fd) noexcept;
    void unlockTmp() noexcept;

    void openBase();
    void reopenBase() noexcept;
    void reopenTmp() noexcept;
    void saveFresh(const std::string& target);
    void saveInPlace(const std::string& target);
    void saveMerged(const std::string& target);
};
// A recording together with its in-band metadata: what a document owns, what
// the recorder writes into and what a playing file input reads from. The
// extractor reads the word bits at the file's resolution; writeScale and
// writeBits are the recorder's embedding parameters. Destruction closes the
// recording first, then drops its metadata.
class MetaDiskAudio : public MetadataExtractor, public DiskAudio
{
public:
    float writeScale = kMetadataWriteScale; // the recorder's scale, 1/sqrt(4000)
    std::int32_t writeBits = 24;            // resolution at which the recorder embeds the bits

    // A new recording: `format` for its files, bits 24, gain sqrt(4000).
    explicit MetaDiskAudio(const sfile_info& format) noexcept;

    // Prepares the metadata of an opened recording (base file or adopted
    // overlay): requires 84 channels, sets bits = writeBits = the file's
    // sample width (8, 16, 24, 32; 32 for float32, 64 for float64), resets the
    // metadata and decodes it from the first frame; pos = 0 and eof clear
    // afterwards. Throws "Unrecognized device" for another channel count or a
    // recording without a frame. Message thread; no allocation.
    void init();
};
} // namespace tervik
