#pragma once

#include <QAccessibleInterface>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

namespace kestrel {

class TranscriptView;

// The transcript as assistive technology sees it: a list whose items are its rows, each with the
// role, name and value its kind gives, and a press action where a click does something.
class TranscriptAccessible : public QAccessibleWidget {
public:
    explicit TranscriptAccessible(TranscriptView *view);
    ~TranscriptAccessible() override;

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

private:
    TranscriptView *view() const;
    // The entries shown to assistive technology: rows that show something, and the sections.
    // What a screen reader finds, in order: each shown entry, and after the working line the
    // usage badge beside it, which is an element of its own.
    struct Item {
        size_t entry;
        bool usage = false;
    };
    std::vector<Item> shown() const;

    // One interface per row identity, kept while the view lives.
    mutable QHash<QString, QAccessible::Id> m_rows;
};

// One row of the transcript; it finds its entry by identity on every question, so it stays
// right while rows stream in, and reads as invalid once its row is gone.
class TranscriptRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TranscriptRowAccessible(TranscriptView *view, QString id);

    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QList<std::pair<QAccessibleInterface *, QAccessible::Relation>> relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    const QString &id() const { return m_id; }

private:
    struct Found;
    std::optional<Found> find() const;

    QPointer<TranscriptView> m_view;
    QString m_id;
};

// The factory Qt asks for a transcript's interface.
QAccessibleInterface *transcriptAccessible(const QString &key, QObject *object);

} // namespace kestrel
