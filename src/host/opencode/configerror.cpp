#include "host/opencode/configerror.h"

#include "kit/config/approvaltext.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace kestrel::ConfigError {

namespace {

constexpr qsizetype pathCharacters = 300;

QString shownPath(const QString &path)
{
    return ApprovalText::visible(path.left(pathCharacters));
}

QString unreadable(const QString &file, const QString &what)
{
    return QStringLiteral("OpenCode can't read its configuration: ")
           + (file.isEmpty() ? QStringLiteral("its file") : shownPath(file)) + what;
}

// "PropertyNameExpected at line 2, column 26": only a word and two numbers are taken.
std::optional<QString> position(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*[A-Za-z]+ at line (\d{1,9}), column (\d{1,9})\s*$)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return QStringLiteral(" (line %1, column %2)").arg(match.captured(1), match.captured(2));
}

QString invalidJson(const QString &file, const std::optional<QString> &at)
{
    return unreadable(file, QStringLiteral(" isn't valid JSON") + at.value_or(QString()) + u'.');
}

// A setting's place as OpenCode names it (["mcp", "fs", "url"]), when each part is a plain
// name: a part could be anything the file holds.
std::optional<QString> settingPath(const QJsonValue &parts)
{
    static const QRegularExpression plain(QStringLiteral(R"(^[A-Za-z0-9_.\-]{1,64}$)"));
    QStringList names;
    for (const QJsonValue &part : parts.toArray()) {
        const QString name = part.isDouble() ? QString::number(part.toInteger()) : part.toString();
        if (!plain.match(name).hasMatch())
            return std::nullopt;
        names.append(name);
    }
    if (names.isEmpty() || names.size() > 8)
        return std::nullopt;
    return names.join(u'.');
}

} // namespace

std::optional<QString> fromAnswer(const QJsonObject &answer)
{
    const QString name = answer.value(QStringLiteral("name")).toString();
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    const QString file = data.value(QStringLiteral("path")).toString();
    if (name == u"ConfigJsonError") {
        // The position is the first line after the last "--- Errors ---": the file quoted
        // before it may hold lines of any kind.
        const QString message = data.value(QStringLiteral("message")).toString();
        const QStringList lines = message.split(u'\n');
        std::optional<QString> at;
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines[i].trimmed() == u"--- Errors ---") {
                if (i + 1 < lines.size())
                    at = position(lines[i + 1]);
                break;
            }
        }
        return invalidJson(file, at);
    }
    if (name == u"ConfigInvalidError") {
        // The issues' own messages quote the values refused: only where they are is told.
        const QJsonArray issues = data.value(QStringLiteral("issues")).toArray();
        const auto where = issues.isEmpty() ? std::nullopt : settingPath(issues.first().toObject().value(QStringLiteral("path")));
        QString what = QStringLiteral(" holds a setting OpenCode doesn't accept");
        if (where)
            what += QStringLiteral(" (") + *where + u')';
        if (issues.size() > 1)
            what += QStringLiteral(", and %1 more").arg(issues.size() - 1);
        return unreadable(file, what + u'.');
    }
    return std::nullopt;
}

std::optional<QString> OutputReader::read(const QString &raw)
{
    // Colours first: "\e[91m\e[1mError: \e[0mConfig file at …".
    static const QRegularExpression colours(QStringLiteral("\x1b\\[[0-9;]*m"));
    static const QRegularExpression header(QStringLiteral(R"(Config file at (.+) is not valid JSON)"));
    QString line = raw;
    line.remove(colours);
    const QString trimmed = line.trimmed();
    if (trimmed == u"--- JSONC Input ---") {
        m_quoting = true;
        m_errors = false;
        return line;
    }
    if (m_quoting) {
        if (trimmed == u"--- Errors ---") {
            m_errors = true;
            return line;
        }
        if (trimmed == u"--- End ---") {
            m_quoting = false;
            m_errors = false;
            return line;
        }
        // In the errors, each "<error> at line …" is told; the quoted line and its caret are not.
        if (m_errors) {
            if (const auto at = position(trimmed)) {
                if (!m_summary || !m_summary->contains(u"(line "))
                    m_summary = invalidJson(m_file, at);
                return trimmed;
            }
        }
        return std::nullopt;
    }
    if (const QRegularExpressionMatch match = header.match(line); match.hasMatch()) {
        m_file = match.captured(1);
        m_summary = invalidJson(m_file, std::nullopt);
        // The rest of the line is the start of the quote.
        return line.left(match.capturedEnd(0)) + u':';
    }
    return line;
}

} // namespace kestrel::ConfigError
