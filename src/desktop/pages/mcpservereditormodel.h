#pragma once

#include "desktop/state/mcpregistrystore.h"
#include "kit/config/approvaltext.h"
#include "kit/model/mcpserverconfig.h"

#include <QMap>
#include <QObject>
#include <QPointer>

#include <optional>

namespace kestrel {

// The sheet that adds an MCP server to the targeted Mac's global configuration or edits one
// there: the form, its reading into a configuration, and the save through the page's store.
// Secret values (environment and header values) are never put in the form: a stored value shows
// as the mask, and a line still holding the mask keeps what is stored.
class McpServerEditorModel : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView mask = ApprovalText::mask;
    static constexpr QStringView badTimeout = u"The timeout must be a whole number of seconds.";
    static constexpr QStringView notTaken = u"The Mac didn't take the change.";

    struct Form {
        QString name;
        QString type = QStringLiteral("local");
        QString commandLine;
        QString cwd;
        QString environmentText;
        QString url;
        QString headersText;
        bool skipOAuth = false;
        QString timeoutText;
        bool enabled = true;
        bool defaultEnabled = true;
    };

    McpServerEditorModel(McpRegistryStore &store, std::optional<McpServer> existing, QObject *parent = nullptr);

    // "New Server" or "Edit Server".
    QString title() const;
    bool isNew() const { return !m_existing; }
    const Form &form() const { return m_form; }
    void setForm(Form form);
    bool saving() const { return m_saving; }
    const std::optional<QString> &problem() const { return m_problem; }
    bool canSave() const;

    // The form as a configuration, secrets the user left masked restored.
    McpServerConfig configuration() const;
    // Checks, then sends "mcp.save" (and, for a new server off by default, "mcp.defaults").
    void save();

    // One pair a line, split at the first separator; keys and values trimmed of spaces and tabs,
    // lines without a key skipped, a later key wins.
    static QMap<QString, QString> parsePairs(const QString &text, QChar separator);
    // A whole decimal number with an optional sign; nothing for anything else.
    static std::optional<qint64> parseTimeout(const QString &text);

Q_SIGNALS:
    void changed();
    // The Mac took the change: the sheet closes.
    void finished();

private:
    void fill();
    static QCoro::Task<> send(QPointer<McpServerEditorModel> self, McpServerConfig config);

    QPointer<McpRegistryStore> m_store;
    std::optional<McpServer> m_existing;
    Form m_form;
    bool m_saving = false;
    std::optional<QString> m_problem;
    // The stored secrets, shown masked.
    QMap<QString, QString> m_storedEnvironment;
    QMap<QString, QString> m_storedHeaders;
};

} // namespace kestrel
