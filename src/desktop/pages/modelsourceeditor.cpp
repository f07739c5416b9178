/*
 * Builds the dialog that adds or edits a model source and keeps its widgets in step with the
 * ModelSourceEditorModel it owns. Typing goes through edited() into the model's setFields(); the
 * model's changed signal comes back through follow(), which writes texts, visibility and button
 * states from the model. Test and Save go straight to the model. The dialog accepts itself only
 * when the model emits finished, so a refused save leaves it open with the problem showing.
 */
#include "desktop/pages/modelsourceeditor.h"

#include "desktop/style/designcolors.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// The text is forced to plain because the probe line can show an error message from a fetch, and a
// label left to detect the format itself could render markup in it. The size follows the label's
// own font: 10 pt becomes 8.5 pt.
QLabel *smallText(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    return label;
}

// The light or dark variant is chosen from the label's own palette at the moment of the call, and
// only the text colour is replaced.
void tint(QLabel *label, const AdaptiveColor &color)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color.resolve(isDarkPalette(p)));
    label->setPalette(p);
}

// The system's fixed font brings its own point size, so the field's size is copied over to match
// the fields around it.
void setMonospace(QLineEdit *field)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(field->font().pointSizeF());
    field->setFont(font);
}

} // namespace

ModelSourceEditor::ModelSourceEditor(LocalModelSources &store, std::optional<ModelSource> existing, QWidget *parent)
    : QDialog(parent), m_model(store, std::move(existing))
{
    setWindowTitle(m_model.title());
    setMinimumSize(480, 380);
    // The dialog deletes itself when it closes, so it must be created with new, and whoever keeps
    // a pointer to it needs one that notices the deletion.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(12);

    auto *endpoint = new QGroupBox(QStringLiteral("Endpoint"), this);
    auto *endpointForm = new QFormLayout(endpoint);
    m_baseURL = new QLineEdit(endpoint);
    m_baseURL->setObjectName(QStringLiteral("baseURL"));
    m_baseURL->setPlaceholderText(ModelSourceEditorModel::baseURLPlaceholder.toString());
    m_baseURL->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    endpointForm->addRow(QStringLiteral("Base URL"), m_baseURL);
    m_apiKey = new QLineEdit(endpoint);
    m_apiKey->setObjectName(QStringLiteral("apiKey"));
    // Masked: the key can be typed or replaced, not read or copied back out.
    m_apiKey->setEchoMode(QLineEdit::Password);
    m_apiKey->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    endpointForm->addRow(QStringLiteral("API key (optional)"), m_apiKey);
    auto *testRow = new QHBoxLayout;
    m_test = new QPushButton(endpoint);
    m_test->setObjectName(QStringLiteral("testConnection"));
    // Push buttons in a dialog are auto-default unless told otherwise. With this off, Enter goes
    // to Save even when the focus is on this button.
    m_test->setAutoDefault(false);
    m_test->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    testRow->addWidget(m_test);
    m_probe = smallText(endpoint);
    m_probe->setObjectName(QStringLiteral("probeResult"));
    tint(m_probe, DesignColors::textMuted);
    testRow->addWidget(m_probe, 1);
    // Takes up the row while the probe line is hidden, which keeps the button at the left.
    testRow->addStretch();
    endpointForm->addRow(testRow);
    outer->addWidget(endpoint);

    auto *opencode = new QGroupBox(QStringLiteral("In OpenCode"), this);
    auto *opencodeForm = new QFormLayout(opencode);
    m_provider = new QLineEdit(opencode);
    m_provider->setObjectName(QStringLiteral("providerID"));
    m_provider->setPlaceholderText(ModelSourceEditorModel::providerPlaceholder.toString());
    // The id can be typed only for a new source. The model's setFields() holds to the same rule by
    // putting the saved id back.
    m_provider->setEnabled(m_model.isNew());
    setMonospace(m_provider);
    opencodeForm->addRow(QStringLiteral("Provider id"), m_provider);
    m_name = new QLineEdit(opencode);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setPlaceholderText(ModelSourceEditorModel::namePlaceholder.toString());
    opencodeForm->addRow(QStringLiteral("Display name"), m_name);
    m_npm = new QLineEdit(opencode);
    m_npm->setObjectName(QStringLiteral("npm"));
    // Only a hint: an empty field leaves the adapter package unset in the model's candidate() and
    // does not store this text.
    m_npm->setPlaceholderText(QString(ModelSource::defaultNpm));
    setMonospace(m_npm);
    opencodeForm->addRow(QStringLiteral("Adapter package"), m_npm);
    m_help = smallText(opencode);
    m_help->setObjectName(QStringLiteral("help"));
    tint(m_help, DesignColors::textFaint);
    opencodeForm->addRow(m_help);
    outer->addWidget(opencode);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setWordWrap(true);
    m_problem->setTextFormat(Qt::PlainText);
    tint(m_problem, DesignColors::danger);
    outer->addWidget(m_problem);
    outer->addStretch();

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("save"));
    m_save->setDefault(true);
    // Cancel closes at once; a test still running ends unseen.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The button box's accepted signal is left unconnected on purpose of this path: Save asks the
    // model first, and closing waits for finished below.
    connect(m_save, &QPushButton::clicked, &m_model, &ModelSourceEditorModel::save);
    connect(m_test, &QPushButton::clicked, &m_model, &ModelSourceEditorModel::testConnection);
    outer->addWidget(buttons);

    // Fills the widgets once from the model, so an existing source's values and the right button
    // states are there before any signal arrives.
    follow();
    // textEdited fires for the user's typing and not for setText(), so the writes in follow() do
    // not come back here as edits.
    for (QLineEdit *field : {m_baseURL, m_apiKey, m_provider, m_name, m_npm})
        connect(field, &QLineEdit::textEdited, this, &ModelSourceEditor::edited);
    connect(&m_model, &ModelSourceEditorModel::changed, this, &ModelSourceEditor::follow);
    connect(&m_model, &ModelSourceEditorModel::finished, this, &QDialog::accept);
}

void ModelSourceEditor::edited()
{
    if (m_following)
        return;
    // The order must match the declaration of Fields: provider id, name, base URL, key, package.
    // All five are strings, so a swapped pair would still compile.
    m_model.setFields({m_provider->text(), m_name->text(), m_baseURL->text(), m_apiKey->text(), m_npm->text()});
}

void ModelSourceEditor::follow()
{
    m_following = true;
    const ModelSourceEditorModel::Fields &fields = m_model.fields();
    // QLineEdit::setText() moves the cursor to the end and drops the undo history. Since each
    // keystroke leads back here through changed, writing only a differing text lets the user go on
    // typing in the middle of a field.
    const auto setText = [](QLineEdit *field, const QString &text) {
        if (field->text() != text)
            field->setText(text);
    };
    setText(m_baseURL, fields.baseURL);
    setText(m_apiKey, fields.apiKey);
    setText(m_provider, fields.providerID);
    setText(m_name, fields.name);
    setText(m_npm, fields.npm);
    m_test->setText(m_model.testTitle());
    m_test->setEnabled(m_model.canTest());
    m_probe->setText(m_model.probeResult().value_or(QString()));
    // Hidden when there is no result, so an empty label takes no room; the problem line below
    // works the same way.
    m_probe->setVisible(m_model.probeResult().has_value());
    m_help->setText(m_model.helpText());
    m_problem->setText(m_model.problem().value_or(QString()));
    m_problem->setVisible(m_model.problem().has_value());
    m_save->setEnabled(m_model.canSave());
    m_following = false;
}

} // namespace kestrel
