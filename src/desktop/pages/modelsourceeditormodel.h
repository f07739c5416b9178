#pragma once

#include "desktop/pages/localmodelsources.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace kestrel {

// The sheet that adds a model source or edits one: the fields as typed, the endpoint test and
// the save through this machine's store, which validates and stores. The key stays in the
// sheet's masked field and is never logged.
class ModelSourceEditorModel : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView baseURLPlaceholder = u"http://localhost:8000/v1";
    static constexpr QStringView providerPlaceholder = u"vllm";
    static constexpr QStringView namePlaceholder = u"vLLM (home)";

    struct Fields {
        QString providerID;
        QString name;
        QString baseURL;
        QString apiKey;
        QString npm;
        bool operator==(const Fields &) const = default;
    };

    ModelSourceEditorModel(LocalModelSources &store, std::optional<ModelSource> existing, QObject *parent = nullptr);

    // "Add Source" or "Edit Source".
    QString title() const;
    bool isNew() const { return !m_existing; }
    const Fields &fields() const { return m_fields; }
    void setFields(Fields fields);

    const std::optional<QString> &problem() const { return m_problem; }
    bool probing() const { return m_probing; }
    const std::optional<QString> &probeResult() const { return m_probeResult; }
    // "Testing…" while a test runs.
    QString testTitle() const;
    bool canTest() const;
    bool canSave() const;
    // The help under the fields, naming the provider id as typed.
    QString helpText() const;

    // The source the fields describe; a new source gets a fresh id each time.
    ModelSource candidate() const;

    void testConnection();
    void save();

Q_SIGNALS:
    void changed();
    // Stored: the sheet closes.
    void finished();

private:
    static QCoro::Task<> probe(QPointer<ModelSourceEditorModel> self, ModelSource source);

    QPointer<LocalModelSources> m_store;
    std::optional<ModelSource> m_existing;
    Fields m_fields;
    std::optional<QString> m_problem;
    bool m_probing = false;
    std::optional<QString> m_probeResult;
};

} // namespace kestrel
