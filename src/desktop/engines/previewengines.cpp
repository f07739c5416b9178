#include "desktop/engines/previewengines.h"

#include "kit/core/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <unistd.h>

namespace kestrel::engines {
namespace {

using namespace Qt::StringLiterals;

const QString moduleName = u"libkestrel_previews.so"_s;

} // namespace

Loaded loadFrom(const QStringList &folders)
{
    QStringList tried;
    for (const QString &folder : folders) {
        const QString path = QDir(folder).filePath(moduleName);
        if (!QFileInfo::exists(path)) {
            tried.append(QDir::toNativeSeparators(folder));
            continue;
        }
        // Never unloaded: the pages and players it makes live as long as their windows.
        auto *library = new QLibrary(path);
        const auto entry = reinterpret_cast<Entry>(library->resolve(entryName));
        if (!entry)
            return {nullptr, u"%1 could not be loaded (%2)"_s.arg(path, library->errorString())};
        Engines *engines = entry(Engines::version);
        if (!engines)
            return {nullptr, u"%1 belongs to another version of Kestrel"_s.arg(path)};
        return {engines, {}};
    }
    return {nullptr, u"%1 is missing (looked in %2)"_s.arg(moduleName, tried.join(u", "_s))};
}

const Loaded &loaded()
{
    static const Loaded once = [] {
        Loaded result = loadFrom(moduleFolders());
        if (result.engines)
            qCInfo(lcCore, "Preview engines loaded");
        else
            qCWarning(lcCore, "No previews: %s", qPrintable(result.error));
        return result;
    }();
    return once;
}

QStringList moduleFolders()
{
    QStringList folders{QCoreApplication::applicationDirPath()};
#ifdef KESTREL_PREVIEWS_DIR
    // Tests, benchmarks and the screenshot program run from other folders of the build.
    const QString built = QStringLiteral(KESTREL_PREVIEWS_DIR);
    if (QFileInfo(built) != QFileInfo(folders.constFirst()))
        folders.append(built);
#endif
    return folders;
}

void prepareApplication()
{
    // Windows draw without OpenGL: a GL context maps the driver (under a virtual display, LLVM's
    // 50 MB) before anyone looks at a page. The web engine takes one when it is first loaded, and
    // draws its pages in windows of their own inside the pane, so the window is never remade.
    // A page's scripts may open a WebRTC connection, whose STUN and data go out over UDP beside
    // every blocked request: the engine keeps WebRTC off UDP unless a proxy carries it (none).
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("webrtc-ip-handling-policy"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                QByteArray(flags + " --force-webrtc-ip-handling-policy=disable_non_proxied_udp").trimmed());
    // The engine's sandbox refuses to start as root (containers, test machines); the pages it
    // shows fetch nothing and keep nothing.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace kestrel::engines
