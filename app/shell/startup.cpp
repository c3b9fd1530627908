#include "shell/startup.h"

#include "shell/appcore.h"
#include "system/commandline.h"
#include "system/debuglog.h"

void handleCommandLine(AppCore& app, const std::string& commandLine)
{
    const commandline::Options o = commandline::parse(commandline::tokenize(commandLine));
    applyDebugOptions(o.dbg, o.dbglevel);
    for (const std::string& path : o.files)
        app.cmd_open(path, false);
}
