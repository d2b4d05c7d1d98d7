// "Informazioni su Vestrano": the title, version and description, and the
// system information tool on request (the button only where there is one).
#pragma once

#include "registry.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace about {

class AboutBox : public QDialog {
    Q_OBJECT
public:
    /// Starts a program by its path; false when it cannot be started.
    using Starter = std::function<bool(const QString &path)>;
    /// Shows a message with an OK button only.
    using Messenger = std::function<void(QWidget *parent, const QString &text)>;

    explicit AboutBox(std::unique_ptr<Registry> registry = systemRegistry(), Starter starter = {},
                      Messenger messenger = {}, QWidget *parent = nullptr);
    ~AboutBox() override;

    /// Starts the system information tool, or says that it is not available.
    void StartSysInfo();
    /// The system information tool that "&System Info..." starts, looked up
    /// as StartSysInfo() looks it up; "" when there is none.
    QString systemInfoTool();

private:
    std::unique_ptr<Registry> registry_;
    Starter start_;
    Messenger message_;
};

}  // namespace about
