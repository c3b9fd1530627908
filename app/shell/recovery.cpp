#include "shell/recovery.h"

#include "shell/appcore.h"
#include "window/document.h"

#include "recording/diskaudio.h"

#include <cstring>
#include <dirent.h>
#include <exception>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace recovery
{
std::vector<std::string> leftovers(const std::string& folder)
{
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return found;
    const std::string prefix = tervik::DiskAudio::tmpPrefix;
    while (const dirent* e = ::readdir(dir.get()))
    {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        found.push_back(path);
    }
    return found;
}

std::string currentExceptionText()
{
    try
    {
        throw;
    }
    catch (const std::string& s)
    {
        return s;
    }
    catch (const char* s)
    {
        return s != nullptr ? s : "Unknown error";
    }
    catch (const std::error_code& e)
    {
        return e.message();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Unknown error";
    }
}

void adopt(Document& d, const std::string& path)
{
    const sfile_info empty = d.audioFile.info;
    std::lock_guard lock(d.documentMutex);
    auto& rec = d.audioFile;
    try
    {
        rec.adoptTmp(path);
        rec.init();
        rec.seek(0, 2);
        const double frames = static_cast<double>(rec.pos / rec.info.channels);
        d.positionBar.setDuration(rec.info.rate > 0 ? frames / rec.info.rate : 0.0);
        d.positionBar.setPosition(0.0);
        rec.eof = false;
        rec.pos = 0;
    }
    catch (...)
    {
        // Back to an empty recording without deleting the file: it is tried
        // again at the next start.
        if (rec.tmpFile != nullptr) sclose(rec.tmpFile);
        rec.tmpFile = nullptr;
        rec.tmpName.clear();
        rec.segments.clear();
        rec.info = empty;
        rec.pos = 0;
        rec.eof = false;
        d.positionBar.setDuration(0.0);
        d.positionBar.setPosition(0.0);
        throw;
    }
}

std::vector<Outcome> reopenLeftovers(AppCore& app, const std::string& folder,
                                     const std::function<Document*()>& newDocument,
                                     const std::function<void(Document&, const std::string&)>& adoptFile)
{
    std::vector<Outcome> outcomes;
    for (const std::string& path : leftovers(folder))
    {
        Outcome o{path, false, {}};
        try
        {
            Document* d = newDocument();
            if (d == nullptr) throw std::string("No document");
            adoptFile(*d, path);
            app.dialogs->message(
                Dialogs::Icon::info, "Tervik",
                "Recovered unsaved temporary file.\nSave the file to keep it,\nclose the file to "
                "delete it.",
                d);
            if (auto* window = d->findParentComponentOfClass<juce::DocumentWindow>())
                window->setName("Recovered file");
            o.recovered = true;
        }
        catch (...)
        {
            o.error = currentExceptionText();
            app.dialogs->message(Dialogs::Icon::warning, "Tervik",
                                 "Unable to recover file:" + juce::String(o.error));
        }
        outcomes.push_back(std::move(o));
    }
    return outcomes;
}
} // namespace recovery
