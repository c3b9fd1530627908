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
// All positions and lengths are in samples (frames x channels). No lock of its
// own: the owner serialises every call (the document's mutex); the recorder
// runs on a thread of its own, playback refill on the message thread, export on
// its own thread.
// Failures are thrown as std::string: "No such tmp file", "No such file",
// "No filename", "Write error", "Read error", "Disk full".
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
    // (opening the base file when `name` is set; throws "No such file").
    void seek(int64_t frames, int whence);

    // Reads up to `frames` interleaved frames (dst: frames x channels floats)
    // from pos, merging base file and overlay; advances pos and sets eof when
    // short. Returns {whole frames read, samples of a last incomplete frame}.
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
    // update mode (its format into `info`), one segment over all its samples.
    // Only a regular file owned by the effective user is opened, never through
    // a symbolic link. For a recording that has no overlay yet. Throws "No such
    // tmp file" (tmpName and the files then stay as they were).
    void adoptTmp(const std::string& path);

    // Closes and deletes the overlay file (when open) and empties `segments`;
    // before another file is opened into the same recording.
    void discardTmp() noexcept;

    // Merges the recorded range [a, b) into `segments`: every segment that
    // overlaps or touches it is absorbed into one.
    void addSegment(int64_t a, int64_t b);

private:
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
