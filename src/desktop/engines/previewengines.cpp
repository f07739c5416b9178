#include "desktop/engines/previewengines.h"

#include "kit/core/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>

#include <algorithm>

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
    // Beside the program only: a folder named when it was built may be anyone's by now.
    return {QCoreApplication::applicationDirPath()};
}

ApplicationArguments::ApplicationArguments(int argc, char **argv)
{
    // The engine reads its flags from the environment when they are there, and from the
    // arguments after this one otherwise: the person's own move to the arguments with ours.
    static const QByteArray engineVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
    m_engine.append("--webEngineArgs");
    if (qEnvironmentVariableIsSet(engineVariable.constData())) {
        for (const QString &flag : QProcess::splitCommand(qEnvironmentVariable(engineVariable.constData())))
            m_engine.append(flag.toLocal8Bit());
        qunsetenv(engineVariable.constData());
    }
    // A page's scripts may open a WebRTC connection, whose STUN and data go out over UDP beside
    // every blocked request: the engine keeps WebRTC off UDP unless a proxy carries it (none).
    if (!std::any_of(m_engine.cbegin(), m_engine.cend(),
                     [](const QByteArray &flag) { return flag.contains("webrtc-ip-handling-policy"); }))
        m_engine.append("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    // The engine's sandbox refuses to start as root (containers, test machines); the pages it
    // shows fetch nothing and keep nothing.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        m_engine.append("--no-sandbox");
    for (int i = 0; i < argc; ++i)
        m_pointers.push_back(argv[i]);
    for (QByteArray &flag : m_engine)
        m_pointers.push_back(flag.data());
    m_argc = int(m_pointers.size());
    m_pointers.push_back(nullptr);
}

} // namespace kestrel::engines
