/*
 * Builds the dialog that adds or edits one MCP server and keeps it in step with its model in both
 * directions. The constructor lays out the widgets, fills them through follow() and only then
 * connects the signals, so the first fill does not count as an edit. A user's edit runs
 * formEdited(), which hands the whole form to the model; the model answers with changed(), which
 * runs follow() to write the form, the problem text and the state of Save back. m_following breaks
 * the loop between the two. Saving is the model's work, and its finished() closes the dialog as
 * accepted.
 */
#include "desktop/pages/mcpservereditor.h"

#include "desktop/style/designcolors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// The height is bounded in text lines plus 12 pixels: with a line spacing of 16, two to four lines
// give 44 to 76 pixels.
QPlainTextEdit *multiLine(const QString &placeholder, int minLines, int maxLines, QWidget *parent)
{
    auto *field = new QPlainTextEdit(parent);
    field->setPlaceholderText(placeholder);
    // Tab moves on to the next field instead of being typed, so the keyboard can leave the box.
    field->setTabChangesFocus(true);
    const int line = field->fontMetrics().lineSpacing();
    field->setMinimumHeight(line * minLines + 12);
    field->setMaximumHeight(line * maxLines + 12);
    return field;
}

QLabel *footnote(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    // A palette role rather than a fixed colour, so the note follows a change of palette.
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont small = label->font();
    // Works on a font sized in points: 10 becomes 8.5.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    return label;
}

} // namespace

McpServerEditor::McpServerEditor(McpRegistryStore &store, std::optional<McpServer> existing, QWidget *parent)
    : QDialog(parent), m_model(store, std::move(existing))
{
    setWindowTitle(m_model.title());
    setMinimumSize(480, 420);
    // Qt deletes the dialog once it closes, and the model goes with it. Whoever keeps a pointer to
    // the dialog needs one that notices this.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(12);

    auto *server = new QGroupBox(QStringLiteral("Server"), this);
    auto *serverForm = new QFormLayout(server);
    m_name = new QLineEdit(server);
    // An existing server's name is fixed: the field is disabled here, and setForm() puts the
    // stored name back as well.
    m_name->setEnabled(m_model.isNew());
    serverForm->addRow(QStringLiteral("Name (letters, digits, dash, underscore)"), m_name);
    m_type = new QComboBox(server);
    m_type->addItem(QStringLiteral("Local command"), QStringLiteral("local"));
    // The second argument is what formEdited() reads as the type, not the label. The order counts
    // too: follow() selects by position, 0 for local and 1 for remote.
    m_type->addItem(QStringLiteral("Remote URL"), QStringLiteral("remote"));
    serverForm->addRow(QStringLiteral("Type"), m_type);
    outer->addWidget(server);

    m_local = new QGroupBox(QStringLiteral("Command"), this);
    auto *localForm = new QFormLayout(m_local);
    m_command = multiLine(QStringLiteral("npx -y @modelcontextprotocol/server-github"), 2, 4, m_local);
    localForm->addRow(m_command);
    m_cwd = new QLineEdit(m_local);
    localForm->addRow(QStringLiteral("Working directory (optional)"), m_cwd);
    m_environment = multiLine(QString(), 2, 6, m_local);
    localForm->addRow(new QLabel(QStringLiteral("Environment, one KEY=value per line (optional)"), m_local));
    localForm->addRow(m_environment);
    localForm->addRow(footnote(QStringLiteral("The command and its arguments, separated by spaces. OpenCode runs it on "
                                              "your Mac and talks to it over stdio."),
                               m_local));
    outer->addWidget(m_local);

    m_remote = new QGroupBox(QStringLiteral("URL"), this);
    auto *remoteForm = new QFormLayout(m_remote);
    m_url = new QLineEdit(m_remote);
    m_url->setPlaceholderText(QStringLiteral("https://mcp.example.com/mcp"));
    remoteForm->addRow(m_url);
    m_headers = multiLine(QString(), 2, 6, m_remote);
    remoteForm->addRow(new QLabel(QStringLiteral("Headers, one Name: value per line (optional)"), m_remote));
    remoteForm->addRow(m_headers);
    m_skipOAuth = new QCheckBox(QStringLiteral("Skip OAuth detection"), m_remote);
    remoteForm->addRow(m_skipOAuth);
    QLabel *remoteNote = footnote(QStringLiteral("OpenCode connects over Streamable HTTP and falls back to SSE. Servers "
                                                 "that need OAuth are signed in on the Mac with <code>opencode mcp "
                                                 "auth</code>."),
                                  m_remote);
    // The note contains markup, so the format is set outright instead of being left to Qt's
    // detection.
    remoteNote->setTextFormat(Qt::RichText);
    remoteForm->addRow(remoteNote);
    outer->addWidget(m_remote);

    auto *options = new QGroupBox(QStringLiteral("Options"), this);
    auto *optionsForm = new QFormLayout(options);
    m_timeout = new QLineEdit(options);
    optionsForm->addRow(QStringLiteral("Timeout in seconds (optional)"), m_timeout);
    m_enabled = new QCheckBox(QStringLiteral("Enabled in OpenCode"), options);
    optionsForm->addRow(m_enabled);
    m_default = new QCheckBox(QStringLiteral("On in new conversations"), options);
    // Offered for a new server only, since send() sends the default along with the save only then.
    m_default->setVisible(m_model.isNew());
    optionsForm->addRow(m_default);
    outer->addWidget(options);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    // The text can be an error from the store, so any markup in it is shown as typed.
    m_problem->setTextFormat(Qt::PlainText);
    outer->addWidget(m_problem);
    outer->addStretch();

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setDefault(true);
    // Cancel closes at once, also while a save is on its way.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Wired to the click rather than to the box's accepted signal, so the dialog stays open until
    // the model emits finished() and can show a problem.
    connect(m_save, &QPushButton::clicked, &m_model, &McpServerEditorModel::save);
    outer->addWidget(buttons);

    // The model already holds the filled form: show it, then follow the user's edits.
    follow();
    // textEdited fires for the user's typing but not for setText(), so these fields stay quiet
    // while follow() fills them.
    for (QLineEdit *field : {m_name, m_cwd, m_url, m_timeout})
        connect(field, &QLineEdit::textEdited, this, &McpServerEditor::formEdited);
    // textChanged also fires for setPlainText(), as toggled and currentIndexChanged below do for
    // changes made in code. These signals are why m_following is needed.
    for (QPlainTextEdit *field : {m_command, m_environment, m_headers})
        connect(field, &QPlainTextEdit::textChanged, this, &McpServerEditor::formEdited);
    for (QCheckBox *field : {m_skipOAuth, m_enabled, m_default})
        connect(field, &QCheckBox::toggled, this, &McpServerEditor::formEdited);
    connect(m_type, &QComboBox::currentIndexChanged, this, &McpServerEditor::formEdited);
    connect(&m_model, &McpServerEditorModel::changed, this, &McpServerEditor::follow);
    connect(&m_model, &McpServerEditorModel::finished, this, &QDialog::accept);
}

// Reads all the fields anew, those of the hidden part included, so the model receives a complete
// form each time.
void McpServerEditor::formEdited()
{
    // In the middle of follow() the later widgets still hold old values; reading them now would
    // write those over the form.
    if (m_following)
        return;
    McpServerEditorModel::Form form;
    form.name = m_name->text();
    form.type = m_type->currentData().toString();
    form.commandLine = m_command->toPlainText();
    form.cwd = m_cwd->text();
    form.environmentText = m_environment->toPlainText();
    form.url = m_url->text();
    form.headersText = m_headers->toPlainText();
    form.skipOAuth = m_skipOAuth->isChecked();
    form.timeoutText = m_timeout->text();
    form.enabled = m_enabled->isChecked();
    form.defaultEnabled = m_default->isChecked();
    // setForm() emits changed(), so follow() has already run when this call returns.
    m_model.setForm(std::move(form));
}

void McpServerEditor::follow()
{
    m_following = true;
    // The reference stays good for the whole method: the guard keeps formEdited() from replacing
    // the form underneath it.
    const McpServerEditorModel::Form &form = m_model.form();
    // follow() runs after each keystroke, and setText() moves the cursor to the end. Skipping
    // equal text lets the user go on typing in the middle of a field.
    const auto setText = [](QLineEdit *field, const QString &text) {
        if (field->text() != text)
            field->setText(text);
    };
    // The same for the larger boxes, where setPlainText() would also drop the undo history.
    const auto setPlain = [](QPlainTextEdit *field, const QString &text) {
        if (field->toPlainText() != text)
            field->setPlainText(text);
    };
    setText(m_name, form.name);
    m_type->setCurrentIndex(form.type == u"remote" ? 1 : 0);
    setPlain(m_command, form.commandLine);
    setText(m_cwd, form.cwd);
    setPlain(m_environment, form.environmentText);
    setText(m_url, form.url);
    setPlain(m_headers, form.headersText);
    m_skipOAuth->setChecked(form.skipOAuth);
    setText(m_timeout, form.timeoutText);
    m_enabled->setChecked(form.enabled);
    m_default->setChecked(form.defaultEnabled);
    // Switching the type only changes which part shows; the other keeps what was typed.
    m_local->setVisible(form.type != u"remote");
    m_remote->setVisible(form.type == u"remote");
    // Off while the name is blank or a save is running.
    m_save->setEnabled(m_model.canSave());
    const auto problem = m_model.problem();
    m_problem->setVisible(bool(problem));
    m_problem->setText(problem.value_or(QString()));
    QPalette red = m_problem->palette();
    // The shade is chosen for a light or dark palette anew at each call.
    red.setColor(QPalette::WindowText, DesignColors::danger.resolve(isDarkPalette(palette())));
    m_problem->setPalette(red);
    m_following = false;
}

} // namespace kestrel
