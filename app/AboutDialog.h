// The About box: the program's icon, its version and the about text in a read-only field.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lw {

class CAboutDlg : public QDialog
{
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // The about text as compiled in: lines separated by CR LF.
    static QString AboutText();

private:
    QLabel* m_iconLabel;
    QLabel* m_versionLabel;
    QPushButton* m_okButton;
    QPlainTextEdit* m_aboutEdit;
};

} // namespace lw
