// "Informazioni su Vestrano": the title, version and description, the system
// information tool on request, and the project's web address.
#pragma once

#include "registry.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace about {

/// The web address that the link label shows and opens.
inline const QString kWebAddress = QStringLiteral("https://vestrano.example.org");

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

private:
    std::unique_ptr<Registry> registry_;
    Starter start_;
    Messenger message_;
};

}  // namespace about
