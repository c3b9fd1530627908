// The standalone program's entry point. Before the framework starts (no
// display, no audio device opened yet) the launch hands its command line to a
// running instance of the same user and ends, or claims the channel to become
// that instance; then the framework builds the application object and runs
// initialise, the message loop and shutdown.
#include "shell/application.h"
#include "system/commandline.h"
#include "system/singleinstance.h"
#include "system/tempfolder.h"

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new TervikApplication();
}

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "-monitor")
            TervikApplication::monitorAtStart = true;
        else
            arguments.push_back(a);
    }
    std::string cwd(4096, '\0');
    cwd = ::getcwd(cwd.data(), cwd.size()) != nullptr ? std::string(cwd.c_str()) : std::string();
    TervikApplication::launchCommandLine = commandline::join(commandline::absolutePaths(arguments, cwd));

    std::string problem;
    SingleInstance channel(SingleInstance::socketFolder(userfolders::processEnvironment(), &problem));
    switch (channel.claim(TervikApplication::launchCommandLine, &problem))
    {
    case SingleInstance::Role::handedOver:
        return 0;
    case SingleInstance::Role::alone:
        std::cerr << "tervikapp: running without the single-instance channel: " << problem << "\n";
        break;
    case SingleInstance::Role::first:
        TervikApplication::channel = &channel;
        break;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
