/*
 * Splits a command-line text into tokens and sorts them into the two debug options and file
 * arguments. quote and join build such a text back so that tokenize returns each argument
 * unchanged. absolutePaths prepares a launch's arguments for a receiver running in another working
 * folder.
 */
#include "system/commandline.h"

namespace commandline
{
std::vector<std::string> tokenize(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\\')
        {
            if (++i < text.size()) token += text[i];
        }
        else if (c == '"')
            quoted = !quoted;
        else if (c == ' ' && !quoted)
        {
            // Runs of blanks give no empty tokens, and neither does a bare "", since its token
            // stays empty.
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
        }
        else
            token += c;
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

Options parse(const std::vector<std::string>& tokens)
{
    Options o;
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const std::string& t = tokens[i];
        if (t == "-dbg" || t == "-dbglevel")
        {
            auto& value = t == "-dbg" ? o.dbg : o.dbglevel;
            // The next token is taken whatever it is, even another option; a later occurrence
            // overwrites an earlier one.
            if (i + 1 < tokens.size()) value = tokens[++i];
        }
        else
            o.files.push_back(t);
    }
    return o;
}

std::string quote(const std::string& argument)
{
    std::string q = "\"";
    for (const char c : argument)
    {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string join(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& a : arguments)
    {
        if (!text.empty()) text += ' ';
        text += quote(a);
    }
    return text;
}

std::vector<std::string> absolutePaths(const std::vector<std::string>& arguments,
                                       const std::string& workingFolder)
{
    const auto absolute = [&](const std::string& p)
    { return p.empty() || p[0] == '/' || workingFolder.empty() ? p : workingFolder + "/" + p; };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& a = arguments[i];
        if ((a == "-dbg" || a == "-dbglevel") && i + 1 < arguments.size())
        {
            out.push_back(a);
            // Only -dbg's value is a path; -dbglevel's value is copied unchanged.
            out.push_back(a == "-dbg" ? absolute(arguments[i + 1]) : arguments[i + 1]);
            ++i;
        }
        else
            out.push_back(a == "-dbg" || a == "-dbglevel" ? a : absolute(a));
    }
    return out;
}
} // namespace commandline
