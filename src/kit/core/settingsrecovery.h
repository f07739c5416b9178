#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// What became of a settings file that did not read as INI: its text is kept beside it as it
// was, and the file is written anew from its readable lines of the keys Kestrel knows, so that
// neither a broken line nor the junk around it changes how the rest is read.
struct SettingsRecovery {
    QString copy;          // where the text as it was is kept; empty when no copy could be made
    QList<int> badLines;   // 1-based
    QStringList reset;     // known keys whose only line was unreadable: back to their defaults
    QStringList unpaired;  // the names still readable in the paired devices' broken line
    int kept = 0;          // keys read from the readable lines
    bool rewritten = false;

    // For the window and the log: what was unreadable, where the copy is and what was reset.
    QString text(const QString &filePath) const;
    // Two short lines for the tray: what broke and was reset, and where the copy is.
    QString brief(const QString &filePath) const;
};

namespace SettingsFile {

// The 1-based numbers of the lines that are neither [Group], key=value, a comment nor blank,
// or that hold a NUL byte or bytes that are not UTF-8.
QList<int> unreadableLines(const QByteArray &text);

// The readable lines of the keys Kestrel knows, grouped as the file grouped them.
// unpaired: the names of the paired devices whose broken line lost them, where still readable.
QByteArray readablePart(const QByteArray &text, int *kept = nullptr, QStringList *reset = nullptr,
                        QStringList *unpaired = nullptr);

// Nothing when the file reads as INI (or cannot be read at all). Otherwise keeps one copy of
// each corrupt text ("<file>.corrupt-<time>") and writes the readable part over the file.
std::optional<SettingsRecovery> recover(const QString &filePath);

} // namespace SettingsFile

} // namespace kestrel
