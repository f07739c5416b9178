/*
 * Holds the form behind the server dialog and converts it to and from a configuration. fill()
 * loads an existing server, puts the mask in place of environment and header values and keeps the
 * real ones in the stored maps; configuration() reads the form back and restores them. save()
 * checks the result, marks the model as saving and starts send(), a coroutine that can outlive the
 * model and so works through guarded pointers. A refusal appears as problem() with changed(), a
 * success as changed() followed by finished().
 */
#include "desktop/pages/mcpservereditormodel.h"

#include <QRegularExpression>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Narrower than QString::trimmed(), which strips other white space too. Text of blanks alone ends
// with start meeting end and gives an empty string.
QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Pairs as the form shows them, sorted by key, every value masked.
QString maskedPairs(const QMap<QString, QString> &pairs, const QString &between)
{
    QStringList lines;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        lines.append(it.key() + between + McpServerEditorModel::mask);
    return lines.join(u'\n');
}

// A line left holding the mask keeps the stored value of its key.
std::optional<QMap<QString, QString>> unmasked(QMap<QString, QString> pairs, const QMap<QString, QString> &stored)
{
    // No pairs means the setting is left out, not stored as an empty map.
    if (pairs.isEmpty())
        return std::nullopt;
    // Walks the form's pairs, not the stored ones, so a line the user deleted drops its key. With
    // TOKEN stored as abc, a masked TOKEN line gives abc again, while TOKEN=new gives new.
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it.value() == McpServerEditorModel::mask && stored.contains(it.key()))
            it.value() = stored.value(it.key());
    }
    return pairs;
}

} // namespace

McpServerEditorModel::McpServerEditorModel(McpRegistryStore &store, std::optional<McpServer> existing, QObject *parent)
    : QObject(parent), m_store(&store), m_existing(std::move(existing))
{
    fill();
}

void McpServerEditorModel::fill()
{
    // A new server keeps the initial values of Form.
    if (!m_existing)
        return;
    const McpServer &server = *m_existing;
    m_form.name = server.name;
    m_form.defaultEnabled = server.isDefaultEnabled();
    if (server.config) {
        const McpServerConfig &config = *server.config;
        m_form.type = config.type;
        m_form.enabled = config.isEnabled();
        m_form.commandLine = config.command.value_or(QStringList{}).join(u' ');
        m_form.cwd = config.cwd.value_or(QString());
        m_storedEnvironment = config.environment.value_or(QMap<QString, QString>{});
        m_form.environmentText = maskedPairs(m_storedEnvironment, u"="_s);
        m_form.url = config.url.value_or(QString());
        m_storedHeaders = config.headers.value_or(QMap<QString, QString>{});
        m_form.headersText = maskedPairs(m_storedHeaders, u": "_s);
        m_form.skipOAuth = config.oauthDisabled.value_or(false);
        m_form.timeoutText = config.timeout ? QString::number(*config.timeout) : QString();
        return;
    }
    // A server OpenCode reports that the file does not hold: its one line is all there is.
    m_form.type = server.type.value_or(u"local"_s);
    (m_form.type == u"local" ? m_form.commandLine : m_form.url) = server.summary.value_or(QString());
}

QString McpServerEditorModel::title() const { return m_existing ? u"Edit Server"_s : u"New Server"_s; }

void McpServerEditorModel::setForm(Form form)
{
    // A stored server keeps its name: it is the key the Mac files it under.
    if (m_existing)
        form.name = m_existing->name;
    m_form = std::move(form);
    Q_EMIT changed();
}

// The saving flag also keeps a second click from sending the same change twice.
bool McpServerEditorModel::canSave() const { return !m_saving && !trimSpacesAndTabs(m_form.name).isEmpty(); }

QMap<QString, QString> McpServerEditorModel::parsePairs(const QString &text, QChar separator)
{
    static const QRegularExpression lineBreaks(u"\r\n|[\n\r\v\f\u0085\u2028\u2029]"_s);
    QMap<QString, QString> pairs;
    for (const QString &line : text.split(lineBreaks, Qt::SkipEmptyParts)) {
        // Only the first separator splits: "Authorization: Bearer a:b" gives the key
        // "Authorization" and the value "Bearer a:b".
        const qsizetype at = line.indexOf(separator);
        if (at < 0)
            continue;
        const QString key = trimSpacesAndTabs(line.left(at));
        if (key.isEmpty())
            continue;
        pairs.insert(key, trimSpacesAndTabs(line.mid(at + 1)));
    }
    return pairs;
}

std::optional<qint64> McpServerEditorModel::parseTimeout(const QString &text)
{
    // Empty text, "1.5" and "12s" all fail here.
    static const QRegularExpression whole(u"^[+-]?[0-9]+$"_s);
    const QString trimmed = trimSpacesAndTabs(text);
    if (!whole.match(trimmed).hasMatch())
        return std::nullopt;
    // A long run of digits passes the pattern but may not fit 64 bits; ok is then false and the
    // result is nothing.
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Takes the fields of the chosen type alone, so text typed for the other type stays in the form
// but is not sent.
McpServerConfig McpServerEditorModel::configuration() const
{
    McpServerConfig config;
    config.name = m_form.name.trimmed();
    config.type = m_form.type;
    if (m_form.type == u"local") {
        static const QRegularExpression space(u"\\s+"_s);
        config.command = m_form.commandLine.split(space, Qt::SkipEmptyParts);
        const QString cwd = m_form.cwd.trimmed();
        if (!cwd.isEmpty())
            config.cwd = cwd;
        config.environment = unmasked(parsePairs(m_form.environmentText, u'='), m_storedEnvironment);
    } else {
        config.url = m_form.url.trimmed();
        config.headers = unmasked(parsePairs(m_form.headersText, u':'), m_storedHeaders);
        // Set only when ticked; otherwise the option stays absent rather than false. The enabled
        // flag below is likewise written only when off.
        if (m_form.skipOAuth)
            config.oauthDisabled = true;
    }
    config.timeout = parseTimeout(m_form.timeoutText);
    if (!m_form.enabled)
        config.enabled = false;
    return config;
}

void McpServerEditorModel::save()
{
    if (!canSave())
        return;
    McpServerConfig config = configuration();
    if (auto message = config.validate()) {
        m_problem = std::move(message);
        Q_EMIT changed();
        return;
    }
    // parseTimeout() gives nothing both for blank and for unreadable text. Blank means no timeout
    // and passes; "abc" stops here.
    if (!trimSpacesAndTabs(m_form.timeoutText).isEmpty() && !config.timeout) {
        m_problem = badTimeout.toString();
        Q_EMIT changed();
        return;
    }
    // Set before changed() goes out, so the dialog disables Save before the request starts.
    m_saving = true;
    m_problem.reset();
    Q_EMIT changed();
    send(this, std::move(config));
}

// Static, with its arguments held by value, because the model can be destroyed while the coroutine
// waits; self then turns null.
QCoro::Task<> McpServerEditorModel::send(QPointer<McpServerEditorModel> self, McpServerConfig config)
{
    QPointer<McpRegistryStore> store = self->m_store;
    if (!store)
        co_return;
    // Read before the first wait, after which self may be gone.
    const bool offByDefault = !self->m_existing && !self->m_form.defaultEnabled;
    Wire::Request request(Wire::RequestKind::mcpSave);
    request.server = config;
    const bool saved = co_await store->send(std::move(request));
    // The store can vanish during the wait too, so it is tested again. The default follows only a
    // save that was taken.
    if (saved && offByDefault && store)
        co_await store->setDefault(config.name, false);
    // The sheet was cancelled meanwhile: the change still went out, nobody is left to tell.
    if (!self)
        co_return;
    self->m_saving = false;
    if (saved) {
        Q_EMIT self->changed();
        Q_EMIT self->finished();
        co_return;
    }
    // The store's own error is preferred; the general text is for when it has none or is gone.
    self->m_problem = store && store->error() ? *store->error() : notTaken.toString();
    Q_EMIT self->changed();
}

} // namespace kestrel
