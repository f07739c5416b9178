#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// How an approval shows what an MCP server will run, so that the text the user approves is
// the whole of it: every word of a command as a shell would need it written, every variable
// and header, and nothing that could pass for another line.
namespace kestrel::ApprovalText {

// What a masked value reads as; the MCP server editor masks stored values with it too.
inline constexpr QStringView mask = u"••••••";

// One word as a POSIX shell reads it back: bare when it holds only characters no shell treats
// specially, else in single quotes; a word with a line break or another invisible character
// in $'…' with that character escaped, so it can never be taken for another line.
QString shellWord(const QString &word);
// The words of a command line, each written as shellWord writes it.
QString commandLine(const QStringList &words);
// The text with line breaks, control and invisible formatting characters written as escapes.
QString visible(const QString &text);

// Whether a variable's or a header's value is kept from sight. Masked under any name: a value of
// a credential's look, sixteen or more letters and digits that read as random (base64 or hex
// whatever its padding or slashes, an access key, a prefixed token) or a JSON web token. Masked
// under a secret's name ("GITHUB_TOKEN", "X-Api-Key") too: a shorter word of a token's alphabet
// that is not plain words. Shown: what names a program or is plain words ("store",
// "git-credential-helper", "/usr/bin/pass"), and anything a program could take for an option, a
// file or host name, an assignment or code. Never masked: a variable that a shell, the loader or
// a runtime reads as code or options, or that names a program to run (LD_PRELOAD, NODE_OPTIONS,
// PATH, …_HELPER, …_PROCESS, …_BIN…; a name ending in _TOKEN, _SECRET, _PASSWORD or _KEY is a
// credential's whatever its prefix), nor one whose name says it is a place (…_FILE, …_DIR,
// …_LIB…, …_SOCK, …_URL, …_HOST, …_SERVER, …CREDENTIALS…).
bool looksSecret(const QString &name, const QString &value);

// "NAME=value" lines, the value as a shell word or masked with its length and, where long enough,
// its last four characters; sorted by name.
QStringList environmentLines(const QMap<QString, QString> &environment);
// "Name: value" lines, the value masked where it looks secret; sorted by name. Under a cookie's
// name each value of "name=value; …" is masked and its name shown.
QStringList headerLines(const QMap<QString, QString> &headers);

} // namespace kestrel::ApprovalText
