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

// Whether a variable's or a header's value is kept from sight, by what the last word of its name
// says it is. A secret's (…TOKEN, …SECRET, …PASSWORD, …PWD, …PASS, …KEY, …CREDENTIAL, …AUTH,
// Authorization, Cookie, BUNDLE_ host credentials): masked whatever it looks like. A program's,
// code's or options' (CC, EDITOR, LD_PRELOAD, NODE_OPTIONS, …_HELPER, …_COMMAND, …PATH) or a
// place's (…_FILE, …_DIR, …_URL, …_HOST, …CREDENTIALS): shown whatever it looks like. Any other
// name, including one that says only which kind of secret is used (AUTH_TYPE, SECRET_NAME):
// masked by its look alone, sixteen or more characters of base64 or hex that read as random, an
// access key, a token that names its issuer, a JSON web token or a private key; program names
// and paths of words are shown. Apart from this, the credentials of a URL in a shown value are
// masked in place (environmentLines, headerLines).
bool looksSecret(const QString &name, const QString &value);

// "NAME=value" lines, the value as a shell word or masked with its length and, where long enough,
// its last four characters, a URL's password or user in a shown value as the mask alone; sorted
// by name.
QStringList environmentLines(const QMap<QString, QString> &environment);
// "Name: value" lines, the value masked where it looks secret; sorted by name. Under a cookie's
// name each value of "name=value; …" is masked and its name shown.
QStringList headerLines(const QMap<QString, QString> &headers);

} // namespace kestrel::ApprovalText
