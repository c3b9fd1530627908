// Start-up recovery: temporary recordings that an earlier run left behind
// (it crashed or was killed while a recording was unsaved) are reopened as
// untitled documents.
//
// Candidates are the entries of the folder whose names are longer than the
// overlay prefix "tervikapp.tmpfile." and begin with it, in the order the
// folder lists them, and only regular files of the user's (lstat: a symbolic
// link, a folder, a pipe or another user's file is skipped without a word;
// the file itself is then opened without following links and checked again,
// DiskAudio::adoptTmp). A file whose lock a running recording holds (of
// another instance, whatever its environment) is skipped too: it is neither
// opened, nor offered, nor deleted.
//
// Each candidate gets a new document. Its recording adopts the file, the
// metadata is read, the bar shows the length at 0 s, an information box
// says "Recovered unsaved temporary file. ..." and the window is titled
// "Recovered file". Whatever one file throws (a text, a character array, an
// error code, any exception) is caught for that file alone: a warning box
// "Unable to recover file: " followed by the reason, the document stays an
// empty "New file", the file stays where it is (to be tried again next time)
// and the next file is taken.
//
// Threads: message thread. Allocates; reads files.
#pragma once

#include <functional>
#include <string>
#include <vector>

class AppCore;
class Document;

namespace recovery
{
// The candidates in `folder`, full paths in listing order (empty when the
// folder cannot be read).
std::vector<std::string> leftovers(const std::string& folder);

// The text of the exception being handled: a std::string or a character array
// as it stands, an error code's message, an exception's what(), "Unknown
// error" for anything else. Call inside a catch block only.
std::string currentExceptionText();

// Adopts `path` into the document's recording and shows its length; throws
// what the recording layer throws. On a throw the document is empty again
// and the file is untouched.
void adopt(Document& document, const std::string& path);

struct Outcome
{
    std::string path;
    bool recovered = false;
    std::string error; // what was shown after "Unable to recover file: "
};

// Reopens every candidate of `folder` (see above): `newDocument` makes the
// document for each (the application's cmd_new), `adoptFile` does the work
// (adopt by default; tests pass their own). One outcome per candidate.
std::vector<Outcome>
reopenLeftovers(AppCore& app, const std::string& folder, const std::function<Document*()>& newDocument,
                const std::function<void(Document&, const std::string&)>& adoptFile = adopt);
} // namespace recovery
