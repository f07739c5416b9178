/*
 * Reads the argument list from left to right into a CommandLine and keeps the two usage texts.
 * Plain flags add up, while help, version or an unknown argument ends the pass at once, so the
 * first of these decides the action. An empty list gives the defaults: run, with both flags false.
 */
#include "app/commandline.h"

namespace kestrel {

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    for (const QString &argument : arguments) {
        if (argument == u"-h" || argument == u"--help") {
            line.action = Action::help;
            return line;
        }
        if (argument == u"-v" || argument == u"--version") {
            line.action = Action::version;
            return line;
        }
        // Flags only set a bool and let the loop go on, so repeating one changes nothing and a
        // later `--help` still takes effect.
        if (argument == u"--headless") {
            line.headless = true;
        } else if (argument == u"--login-item") {
            line.loginItem = true;
        } else {
            // Only the first unknown argument is reported: `--headless foo --bar` gives
            // "unexpected argument 'foo'", with headless still true. A lone `-` counts as an
            // option.
            line.action = Action::refuse;
            line.error = argument.startsWith(u'-') ? QStringLiteral("unknown option '%1'").arg(argument)
                                                   : QStringLiteral("unexpected argument '%1'").arg(argument);
            return line;
        }
    }
    return line;
}

QString CommandLine::usage()
{
    return QStringLiteral(
        "Usage: kestrel [--headless] [--login-item]\n"
        "Drive the OpenCode coding agent on this computer from your other devices and from a desktop workspace.\n"
        "\n"
        "  --headless     run OpenCode and the server without windows or tray\n"
        "  --login-item   started at login (for an autostart entry): no window opens, only the tray\n"
        "  -h, --help     print this help and exit\n"
        "  -v, --version  print the version and exit\n"
        "\n"
        "A second launch shows the running Kestrel's window and exits.\n");
}

QString CommandLine::headlessUsage()
{
    return QStringLiteral(
        "Usage: kestrel-headless [--headless] [--login-item]\n"
        "Run OpenCode and the server without windows or tray (what `kestrel --headless` starts).\n"
        "\n"
        "  --headless     the same: taken so that kestrel's command line runs here unchanged\n"
        "  --login-item   started at login (a systemd user unit, an autostart entry): the same\n"
        "  -h, --help     print this help and exit\n"
        "  -v, --version  print the version and exit\n");
}

} // namespace kestrel
