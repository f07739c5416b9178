// `kestrel-headless`: OpenCode and the server without windows or tray. It links the kit and the
// host alone, so a server maps no widget, browser, PDF or media library; `kestrel --headless`
// starts this program in its own place.
#include "app/commandline.h"
#include "app/startup.h"

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const kestrel::CommandLine line = kestrel::CommandLine::parse(arguments);
    if (const auto status = kestrel::startup::answer(line, kestrel::CommandLine::headlessUsage()))
        return *status;
    return kestrel::startup::runHeadless(argc, argv);
}
