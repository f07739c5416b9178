#pragma once

#include "desktop/pages/mcpservereditor.h"
#include "desktop/pages/mcpserversmodel.h"
#include "desktop/pages/settingspage.h"

#include <QMessageBox>
#include <QPointer>

#include <memory>

namespace kestrel {

// The MCP servers page: binds to its model and opens the editor sheet and the removal
// confirmation the model asks for.
class McpServersPage : public SettingsPage {
    Q_OBJECT
public:
    explicit McpServersPage(McpRegistryStore &store, QWidget *parent = nullptr);
    ~McpServersPage() override;

    McpServersModel &model() { return m_model; }
    McpServerEditor *editor() const { return m_editor; }
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    void rebuild() override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *rowWidget(const McpServersModel::Row &row);
    void follow();

    McpServersModel m_model;
    QPointer<McpServerEditor> m_editor;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace kestrel
