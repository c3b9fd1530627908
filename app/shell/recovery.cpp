/*
 * Finds temporary recordings left in a folder and reopens each one in a new document, turning
 * every failure into a warning box and an Outcome instead of letting it escape. leftovers filters
 * the folder's entries, reopenLeftovers walks them with the newDocument and adoptFile callbacks,
 * and currentExceptionText turns whatever was thrown into the text that is shown.
 */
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
    // The unique_ptr closes the directory on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return found;
    const std::string prefix = tervik::DiskAudio::tmpPrefix;
    while (const dirent* e = ::readdir(dir.get()))
    {
        const std::string name = e->d_name;
        // The <= test also skips a name that equals the prefix exactly.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link fails S_ISREG here instead of reporting
        // its target.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A recording that runs in another instance: not a leftover.
        if (tervik::DiskAudio::tmpInUse(path)) continue;
        found.push_back(path);
    }
    return found;
}

std::string currentExceptionText()
{
    try
    {
        // Rethrows the exception in flight so the catch clauses below can sort it by type; outside
        // a catch block this would terminate the program.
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
    try
    {
        d.model.adopt(path);
    }
    catch (...)
    {
        // Runs on the failure path too, so the length display matches the emptied document before
        // the exception goes on.
        d.showLength();
        throw;
    }
    d.showLength();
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
            // Thrown as a text so that it takes the same warning path as an adopt failure.
            if (d == nullptr) throw std::string("No document");
            adoptFile(*d, path);
            app.dialogs->message(
                Dialogs::Icon::info, "Tervik",
                "Recovered unsaved temporary file.\nSave the file to keep it,\nclose the file to "
                "delete it.",
                d);
            // The title is set only after the message, and only when the document sits inside a
            // DocumentWindow.
            if (auto* window = d->findParentComponentOfClass<juce::DocumentWindow>())
                window->setName("Recovered file");
            o.recovered = true;
        }
        catch (...)
        {
            o.error = currentExceptionText();
            app.dialogs->message(Dialogs::Icon::warning, "Tervik",
                                 "Unable to recover file: " + juce::String(o.error));
        }
        outcomes.push_back(std::move(o));
    }
    return outcomes;
}
} // namespace recovery
