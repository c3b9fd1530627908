#include "recording/diskaudio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tervik
{
namespace
{
std::string initialTmpDir()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/var/tmp");
}

[[noreturn]] void fail(const char* text)
{
    throw std::string(text);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string dirOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Best effort: makes a rename in that folder durable.
void syncDir(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

mode_t processUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// A saved file keeps the permissions of the file it replaces; a new one gets
// what the user's umask gives any new file (overlays and temporaries are 0600).
mode_t modeFor(const std::string& target)
{
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0666 & ~processUmask();
}

// Where a save to target lands: the file itself when target is a symbolic
// link to it, so the link stays a link.
std::string resolved(const std::string& target)
{
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return target;
    std::string r(real);
    std::free(real);
    return r;
}

// A temporary file beside target, created exclusively; its path in *path.
int createBeside(const std::string& target, std::string* path)
{
    *path = dirOf(target) + "/." + baseOf(target) + ".XXXXXX";
    return ::mkostemp(path->data(), O_CLOEXEC);
}

bool writeAll(int fd, const unsigned char* p, size_t n)
{
    while (n > 0)
    {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Checked whole-file copy (in place of a platform copy call).
bool copyAll(int in, int out)
{
    std::vector<unsigned char> buf(size_t(1) << 20);
    for (;;)
    {
        const ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (!writeAll(out, buf.data(), size_t(r))) return false;
    }
}

// Copies src into a new file beside target and renames it over target. Either
// target is the complete copy afterwards, or nothing changed.
bool copyOver(const std::string& src, const std::string& target, mode_t mode)
{
    std::string tmp;
    const int out = createBeside(target, &tmp);
    if (out < 0) return false;
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0 && copyAll(in, out) && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    if (in >= 0) ::close(in);
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    else
        syncDir(dirOf(target));
    return ok;
}

bool bigEndian(const sfile* f)
{
    return f->info.format == 1 || f->info.format == 2;
}

// Copies samples [start, start + samples) byte for byte from one file into the
// same positions of another of the same sample layout. Source samples past its
// end, or a null source, give silence. A read error is an error, not silence.
void copyData(sfile* from, sfile* to, int64_t start, int64_t samples)
{
    if (samples <= 0) return;
    const int64_t n = sbytes(to->info.sampleCode);
    if (from && (sbytes(from->info.sampleCode) != n || from->info.sampleCode != to->info.sampleCode ||
                 from->info.channels != to->info.channels || bigEndian(from) != bigEndian(to)))
        fail("Write error");
    // Never into chunks that follow a foreign file's samples.
    if (to->dataEnd >= 0 && to->dataOffset + (start + samples) * n > to->dataEnd) fail("Write error");
    const unsigned char silence = !bigEndian(to) && n == 1 ? 0x80 : 0;

    int64_t readable = 0;
    if (from)
    {
        const int64_t have = ssamples(from);
        if (have < 0) fail("Read error");
        readable = std::max<int64_t>(0, std::min(have - start, samples)) * n;
        if (readable > 0 && fseeko(from->file, off_t(from->dataOffset + start * n), SEEK_SET) != 0)
            fail("Read error");
    }
    if (fseeko(to->file, off_t(to->dataOffset + start * n), SEEK_SET) != 0) fail("Write error");

    const int64_t chunkMax = int64_t(1) << 20;
    std::vector<unsigned char> buf(size_t(chunkMax), 0);
    for (int64_t left = samples * n; left > 0;)
    {
        const int64_t chunk = std::min(left, chunkMax);
        size_t got = 0;
        if (readable > 0)
        {
            const size_t want = size_t(std::min(chunk, readable));
            got = std::fread(buf.data(), 1, want, from->file);
            if (got < want)
            {
                const bool error = std::ferror(from->file);
                std::clearerr(from->file);
                if (error) fail("Read error");
                readable = 0; // the file ended early: silence from here
            }
            else
                readable -= int64_t(got);
        }
        std::memset(buf.data() + got, silence, size_t(chunk) - got);
        if (std::fwrite(buf.data(), 1, size_t(chunk), to->file) != size_t(chunk))
        {
            std::clearerr(to->file);
            fail("Write error");
        }
        left -= chunk;
    }
}
} // namespace

std::string DiskAudio::tmpDir = initialTmpDir();

std::string DiskAudio::defaultTmpDir()
{
    return initialTmpDir();
}

DiskAudio::~DiskAudio()
{
    discardTmp();
    sclose(baseFile);
}

void DiskAudio::discardTmp() noexcept
{
    if (tmpFile)
    {
        sclose(tmpFile);
        tmpFile = nullptr;
        ::unlink(tmpName.c_str());
    }
    // Only once the name is gone: nobody can adopt the file in between.
    unlockTmp();
    segments.clear();
}

void DiskAudio::releaseTmp() noexcept
{
    if (tmpFile) sclose(tmpFile);
    tmpFile = nullptr;
    unlockTmp();
    tmpName.clear();
    segments.clear();
}

bool DiskAudio::lockTmp(int fd) noexcept
{
    if (tmpLock >= 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // The lock belongs to the open file description: a duplicate keeps it
    // while the overlay itself is closed and reopened (a save, a failed one).
    tmpLock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (tmpLock < 0)
    {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return true;
}

void DiskAudio::unlockTmp() noexcept
{
    if (tmpLock < 0) return;
    ::close(tmpLock); // the last descriptor of the description: the lock goes
    tmpLock = -1;
}

bool DiskAudio::tmpInUse(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void DiskAudio::openBase()
{
    sfile_info fi = info;
    baseFile = sopen(name.c_str(), SFILE_READ, &fi);
    if (!baseFile) throw openFailure(name, serror());
    info = fi;
}

std::string DiskAudio::openFailure(const std::string& path, int code)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR) return "No such file";
        if (errno == ELOOP) return "a symbolic link that leads to itself, not a sound file";
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "a folder, not a sound file";
    if (S_ISFIFO(st.st_mode)) return "a named pipe, not a sound file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a sound file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size == 0) return "the file is empty";
    // The header's first bytes, to tell a cut header from a damaged one.
    std::string head(size_t(std::min<off_t>(st.st_size, 65536)), '\0');
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
        if (fd >= 0) ::close(fd);
        head.resize(got > 0 ? size_t(got) : 0);
    }
    // The file ends before the samples' chunk header is whole: the header is
    // cut off (rather than damaged).
    const auto whole = [&](const char* id, size_t length)
    {
        const size_t at = head.find(id);
        return at != std::string::npos && int64_t(at + length) <= int64_t(st.st_size);
    };
    const bool cut = !whole("data", 8) && !whole("SSND", 16);
    switch (code)
    {
    case SFILE_ENOTSOUND:
        // Shorter than the 12 bytes of a RIFF or FORM header that begins like one.
        if (head.size() < 12)
            for (const char* magic : {"RIFF", "RF64", "FORM"})
                if (!head.empty() && std::memcmp(head.data(), magic, std::min<size_t>(head.size(), 4)) == 0)
                    return "the header is cut off";
        return "not a sound file";
    case SFILE_EHEADER:
    case SFILE_EAIFFEND:
    case SFILE_ECHUNK:
    case SFILE_EDATAHEADER:
        return cut ? "the header is cut off" : "the header is damaged";
    case SFILE_ECHUNKS:
        return "not a sound file (its header has too many chunks)";
    case SFILE_EUNSUPPORTED:
        return "Unrecognized device";
    case SFILE_ENOTFILE:
        return "not a regular file";
    default:
        break;
    }
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return "the file cannot be read";
}

void DiskAudio::reopenBase() noexcept
{
    sfile_info fi = info;
    if (!baseFile) baseFile = sopen(name.c_str(), SFILE_READ, &fi);
}

void DiskAudio::reopenTmp() noexcept
{
    sfile_info fi = info;
    tmpFile = sopen(tmpName.c_str(), SFILE_UPDATE, &fi);
}

void DiskAudio::openTmp(sfile_mode mode)
{
    if (tmpFile)
    {
        sclose(tmpFile);
        tmpFile = nullptr;
    }
    if (mode == SFILE_UPDATE || mode == SFILE_READ)
    {
        sfile_info fi = info;
        if (tmpName.empty() || !(tmpFile = sopen(tmpName.c_str(), mode, &fi))) fail("No such tmp file");
        if (!lockTmp(fileno(tmpFile->file)))
        {
            sclose(tmpFile);
            tmpFile = nullptr;
            fail(kInUse);
        }
        info = fi;
        return;
    }
    int fd = -1;
    if (!tmpName.empty())
    {
        // The name was freed by a save: take it again, but only exclusively.
        fd = ::open(tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && !segments.empty())
        {
            // The overlay with recorded samples is still there: go on writing into it.
            reopenTmp();
            if (tmpFile) return;
        }
    }
    if (fd < 0)
    {
        std::string path = tmpDir + "/" + tmpPrefix + "XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) fail("No such tmp file");
        tmpName = path;
    }
    // A file just made exclusively: nobody else holds its lock.
    unlockTmp();
    if (!lockTmp(fd))
    {
        ::close(fd);
        ::unlink(tmpName.c_str());
        fail("No such tmp file");
    }
    sfile_info fi = info;
    tmpFile = sfdopen(fd, mode, &fi);
    if (!tmpFile)
    {
        ::unlink(tmpName.c_str());
        unlockTmp();
        fail("No such tmp file");
    }
}

void DiskAudio::seek(int64_t frames, int whence)
{
    eof = false;
    const int64_t delta = frames * info.channels;
    if (whence == 0)
        pos = delta;
    else if (whence == 1)
        pos += delta;
    else if (whence == 2)
    {
        pos = 0;
        if (!baseFile && !name.empty()) openBase();
        bool any = false;
        for (sfile* f : {baseFile, tmpFile})
        {
            if (!f) continue;
            // Lengths come from the files, not from header fields: an overlay
            // that was never closed reads whole.
            const int64_t end = ssamples(f) + delta;
            pos = any ? std::max(pos, end) : end;
            any = true;
        }
    }
}

std::pair<int, int> DiskAudio::read(float* dst, int frames)
{
    const int64_t channels = info.channels;
    int64_t wanted = int64_t(frames) * channels;
    if (wanted <= 0 || channels <= 0) return {0, 0};
    int64_t got = 0;
    // One contiguous part from one file; false when it came up short.
    auto part = [&](sfile* f, int64_t n)
    {
        int64_t r = 0;
        if (f && pos >= 0 &&
            fseeko(f->file, off_t(f->dataOffset + pos * sbytes(f->info.sampleCode)), SEEK_SET) == 0)
        {
            const int64_t before = f->unusable;
            r = sread(dst + got, n, f);
            invalidSamples += f->unusable - before;
        }
        got += r;
        pos += r;
        wanted -= r;
        if (r < n) eof = true;
        return r == n;
    };
    auto s = segments.upper_bound(pos);
    if (s != segments.begin()) --s;
    while (wanted > 0)
    {
        if (s == segments.end())
        {
            if (!part(baseFile, wanted)) break;
        }
        else if (pos < s->first)
        {
            if (!part(baseFile, std::min(s->first - pos, wanted))) break;
        }
        else if (pos < s->first + s->second)
        {
            // A null overlay (reopening it failed after a failed save) reads as nothing.
            if (!part(tmpFile, std::min(s->first + s->second - pos, wanted))) break;
            ++s;
        }
        else
            ++s;
    }
    return {int(got / channels), int(got % channels)};
}

void DiskAudio::addSegment(int64_t a, int64_t b)
{
    if (b <= a) return;
    auto it = segments.upper_bound(b); // first segment starting after b
    while (it != segments.begin())
    {
        const auto prev = std::prev(it);
        if (prev->first + prev->second < a) break; // neither overlaps nor touches
        a = std::min(a, prev->first);
        b = std::max(b, prev->first + prev->second);
        it = segments.erase(prev);
    }
    segments[a] = b - a;
}

int64_t DiskAudio::record(const float* src, int64_t samples)
{
    if (samples <= 0 || pos < 0) return 0;
    if (!tmpFile) openTmp(SFILE_WRITEREAD);
    const int64_t n = sbytes(tmpFile->info.sampleCode);
    if (fseeko(tmpFile->file, off_t(tmpFile->dataOffset + pos * n), SEEK_SET) != 0) fail("Write error");
    // A short write ends on the last whole frame (the sound-file layer cuts a
    // partial one off again), so what was written is kept and the position
    // stays on a frame for whatever is recorded next.
    const int64_t written = swrite(src, samples, tmpFile);
    if (written > 0)
    {
        addSegment(pos, pos + written);
        pos += written;
    }
    if (written < samples) fail(tmpFile->error == SFILE_EFULL ? "Disk full" : "Write error");
    return written;
}

void DiskAudio::adoptTmp(const std::string& path)
{
    // The file was found by its name in a folder and is opened for update: only
    // a regular file of this user's, never through a symbolic link. Non-blocking
    // until it is known to be a regular file (a named pipe would wait).
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("No such tmp file");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::fcntl(fd, F_SETFL, O_RDWR) != 0)
    {
        ::close(fd);
        fail("No such tmp file");
    }
    // A recording that still runs (in another instance) holds the lock: its
    // file is neither taken nor, later, deleted from here.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        fail(kInUse);
    }
    if (tmpFile)
    {
        sclose(tmpFile);
        tmpFile = nullptr;
    }
    unlockTmp();
    if (!lockTmp(fd)) // holds already: only the duplicate can fail
    {
        ::close(fd);
        fail("No such tmp file");
    }
    sfile_info fi = info;
    tmpFile = sfdopen(fd, SFILE_UPDATE, &fi); // closes fd when it fails
    if (!tmpFile)
    {
        unlockTmp();
        fail("No such tmp file");
    }
    tmpName = path;
    info = fi;
    segments.clear();
    const int64_t samples = ssamples(tmpFile);
    if (samples > 0) segments[0] = samples;
}

// Saving. The target is compared with the base file and the overlay by
// identity (device and inode), so another spelling of the same path is the
// same file. No way of saving deletes or truncates the target first:
//  - a fresh recording (no base file) renames the closed overlay onto the
//    target, or copies it beside the target and renames the copy;
//  - saving into the base file copies the segments into it in place, the part
//    past its old end first (the only part that needs new space, undone by
//    truncation when the disk is full); a base whose header cannot describe
//    the new length in place goes through a merged copy instead;
//  - a merged copy is written beside the target, synced and renamed over it.
// The overlay is deleted only once the saved file is complete and closed.
void DiskAudio::save(std::string target)
{
    if (target.empty()) target = name;
    if (target.empty()) fail("No filename");
    struct stat t;
    const bool exists = ::stat(target.c_str(), &t) == 0;
    struct stat o;
    if (exists && !tmpName.empty() && ::stat(tmpName.c_str(), &o) == 0 && sameFile(t, o))
        fail("Write error"); // the overlay itself: saving onto it would delete the recording
    if (name.empty())
    {
        saveFresh(target);
        return;
    }
    struct stat b;
    const bool base = exists &&
                      (baseFile ? ::fstat(fileno(baseFile->file), &b) == 0 : ::stat(name.c_str(), &b) == 0) &&
                      sameFile(t, b);
    if (base)
        saveInPlace(target);
    else
        saveMerged(target);
}

void DiskAudio::saveFresh(const std::string& target)
{
    if (!tmpFile) fail("No such tmp file");
    const std::string dest = resolved(target);
    const mode_t mode = modeFor(dest);
    const int synced = ssync(tmpFile);
    const int closed = sclose(tmpFile);
    tmpFile = nullptr;
    if (synced || closed)
    {
        reopenTmp();
        fail("Write error");
    }
    if (::rename(tmpName.c_str(), dest.c_str()) == 0)
    {
        ::chmod(dest.c_str(), mode);
        syncDir(dirOf(dest));
    }
    else if (copyOver(tmpName, dest, mode)) // another file system, or the rename was refused
        ::unlink(tmpName.c_str());
    else
    {
        reopenTmp();
        fail("Write error");
    }
    // The overlay's name is free again: this recording owns no overlay now.
    unlockTmp();
    name = target;
    segments.clear();
}

void DiskAudio::saveInPlace(const std::string& target)
{
    if (!segments.empty() && !tmpFile) fail("No such tmp file");
    if (!baseFile) openBase();
    const int64_t need = segments.empty() ? 0 : segments.rbegin()->first + segments.rbegin()->second;
    if (need > smaxsamples(baseFile))
    {
        saveMerged(target);
        return;
    }
    const int64_t oldEnd = ssamples(baseFile);
    sclose(baseFile);
    baseFile = nullptr;
    sfile_info fi = info;
    sfile* out = sopen(name.c_str(), SFILE_UPDATE, &fi);
    if (!out)
    {
        reopenBase();
        fail("No such file");
    }
    struct stat before;
    if (oldEnd < 0 || ::fstat(fileno(out->file), &before) != 0)
    {
        sclose(out);
        reopenBase();
        fail("Read error");
    }
    try
    {
        int64_t d = oldEnd;
        for (const auto& [start, length] : segments)
        {
            const int64_t s = std::max(start, oldEnd), e = start + length;
            if (e <= oldEnd) continue;
            copyData(nullptr, out, d, s - d); // a gap past the old end is silence
            copyData(tmpFile, out, s, e - s);
            d = e;
        }
    }
    catch (...)
    {
        // Give the space back: the base file is as it was.
        if (::ftruncate(fileno(out->file), before.st_size) != 0)
        {
        }
        sclose(out);
        reopenBase();
        throw;
    }
    try
    {
        for (const auto& [start, length] : segments)
            copyData(tmpFile, out, start, std::min(start + length, oldEnd) - start);
    }
    catch (...)
    {
        sclose(out);
        reopenBase();
        throw;
    }
    const int synced = ssync(out);
    if (sclose(out) != 0 || synced != 0)
    {
        reopenBase();
        fail("Write error");
    }
    discardTmp();
}

void DiskAudio::saveMerged(const std::string& target)
{
    if (!segments.empty() && !tmpFile) fail("No such tmp file");
    if (!baseFile) openBase();
    const std::string dest = resolved(target);
    const mode_t mode = modeFor(dest);
    std::string tmp;
    const int fd = createBeside(dest, &tmp);
    if (fd < 0) fail("Write error");
    sfile_info fi = info;
    sfile* out = sfdopen(fd, SFILE_WRITE, &fi);
    if (!out)
    {
        ::unlink(tmp.c_str());
        fail("Write error");
    }
    try
    {
        int64_t d = 0;
        for (const auto& [start, length] : segments)
        {
            copyData(baseFile, out, d, start - d);
            copyData(tmpFile, out, start, length);
            d = start + length;
        }
        const int64_t end = ssamples(baseFile);
        if (end > d) copyData(baseFile, out, d, end - d);
    }
    catch (...)
    {
        sclose(out);
        ::unlink(tmp.c_str());
        throw;
    }
    const bool moded = ::fchmod(fileno(out->file), mode) == 0;
    const int synced = ssync(out);
    const int closed = sclose(out);
    if (!moded || synced || closed || ::rename(tmp.c_str(), dest.c_str()) != 0)
    {
        ::unlink(tmp.c_str());
        fail("Write error");
    }
    syncDir(dirOf(dest));
    sclose(baseFile);
    baseFile = nullptr;
    discardTmp();
    name = target;
    openBase();
}
MetaDiskAudio::MetaDiskAudio(const sfile_info& format) noexcept
    : MetadataExtractor(format.channels), DiskAudio(format)
{
}

void MetaDiskAudio::init()
{
    constexpr int kArrayChannels = 84;
    if (info.channels != kArrayChannels) fail("Unrecognized device");
    bits = writeBits = 8 * sbytes(info.sampleCode);
    reset(kArrayChannels);
    eof = false;
    pos = 0;
    // A read either returns the whole first frame or comes up short (eof).
    float frame[kArrayChannels];
    if (read(frame, 1).first != 1) fail("Unrecognized device");
    extract(frame, 1);
    eof = false;
    pos = 0;
}
} // namespace tervik
