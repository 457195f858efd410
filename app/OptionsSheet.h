// "Server Options": the Routers page, which edits the router list at once whatever closes the
// sheet, and the Server page, whose port, cache path and network settings reach the document
// only on OK.
#pragma once

#include <QDialog>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace lw {

class CAddRouterDlg;
class CMessageSink;
class CRouter;
class CRouterList;
class CVeduZovDoc;

class CRoutersPage : public QWidget
{
    Q_OBJECT

public:
    // Runs the Add Router dialog; TRUE when it was closed with OK. Tests answer it in place.
    using AddDialogRunner = std::function<bool(CAddRouterDlg& dialog)>;

    CRoutersPage(CRouterList& routers, CMessageSink& messages, QWidget* parent = nullptr);

    void SetAddDialogRunner(AddDialogRunner runner) { m_runAddDialog = std::move(runner); }

    void OnSelectName(int index);
    void OnActiveClicked();
    void OnDelete();
    void OnAdd();

    QComboBox* NameList() const { return m_names; }
    QLineEdit* TypeField() const { return m_type; }
    QLineEdit* AddressField() const { return m_address; }
    QLineEdit* ReturnAddressField() const { return m_returnAddress; }
    // The key of a letterweb router, to copy to its robot; hidden for the other types.
    QLineEdit* KeyField() const { return m_key; }
    QCheckBox* ActiveBox() const { return m_active; }
    QPushButton* AddButton() const { return m_add; }
    QPushButton* DeleteButton() const { return m_delete; }

    // The last state of the Active box as the page knows it: one value for the whole run of
    // the program, kept from one opening of the sheet to the next.
    static int m_prevActive;

private:
    CRouter* SelectedRouter() const;
    void InsertSorted(CRouter* router);
    void ShowKey(const CRouter* router);

    CRouterList& m_routers;
    CMessageSink& m_messages;
    AddDialogRunner m_runAddDialog;
    QPushButton* m_delete;
    QPushButton* m_add;
    QLineEdit* m_type;
    QLineEdit* m_address;
    QLineEdit* m_returnAddress;
    QLineEdit* m_key;
    QFormLayout* m_form;
    QComboBox* m_names;
    QCheckBox* m_active;
};

class CServerPage : public QWidget
{
    Q_OBJECT

public:
    CServerPage(CMessageSink& messages, QWidget* parent = nullptr);

    // Before the sheet is shown.
    void Load(const QString& cachePath, int port);
    // The port must be an unsigned decimal number, blanks or tabs around it allowed; the
    // network settings get the checks of the command line. FALSE, with a message and the focus
    // on the field, at the first that is refused.
    bool Validate();
    const QString& CachePathValue() const { return m_cachePath; }
    int PortValue() const { return m_port; }
    // The network settings the user changed, as key and the form to store, after Validate.
    using StoredSettings = std::vector<std::pair<QString, QVariant>>;
    const StoredSettings& ChangedSettings() const { return m_changed; }

    QLineEdit* PortEdit() const { return m_portEdit; }
    QLineEdit* CacheEdit() const { return m_cacheEdit; }
    QLineEdit* ListenEdit() const { return m_listenEdit; }
    QLineEdit* AllowFromEdit() const { return m_allowFromEdit; }
    QComboBox* HttpsBox() const { return m_httpsBox; }
    QLineEdit* HttpsPortsEdit() const { return m_httpsPortsEdit; }
    QPlainTextEdit* DontRequestEdit() const { return m_dontRequestEdit; }
    QSpinBox* RequestTimeoutBox() const { return m_requestTimeoutBox; }
    QSpinBox* StallTimeoutBox() const { return m_stallTimeoutBox; }
    QSpinBox* MaxMailBox() const { return m_maxMailBox; }
    QComboBox* PageModeBox() const { return m_pageModeBox; }
    QSpinBox* PageBudgetBox() const { return m_pageBudgetBox; }

private:
    QWidget* NetworkGroup();
    void LoadNetworkSettings();
    // The field of a network setting and its text in the form the command line takes.
    QWidget* Field(const QString& key) const;
    QString FieldText(const QString& key) const;

    CMessageSink& m_messages;
    QLineEdit* m_portEdit;
    QLineEdit* m_cacheEdit;
    QLineEdit* m_inboxField;
    QLineEdit* m_senderField;
    QLineEdit* m_listenEdit;
    QLineEdit* m_allowFromEdit;
    QComboBox* m_httpsBox;
    QLineEdit* m_httpsPortsEdit;
    QPlainTextEdit* m_dontRequestEdit;
    QSpinBox* m_requestTimeoutBox;
    QSpinBox* m_stallTimeoutBox;
    QSpinBox* m_maxMailBox;
    QComboBox* m_pageModeBox;
    QSpinBox* m_pageBudgetBox;
    // The texts the fields were loaded with: a field still showing its text changes nothing.
    std::vector<std::pair<QString, QString>> m_shown;
    StoredSettings m_changed;
    QString m_cachePath;
    int m_port = 0;
};

class COptionsSheet : public QDialog
{
    Q_OBJECT

public:
    COptionsSheet(CVeduZovDoc& doc, CRouterList& routers, CMessageSink& messages, QWidget* parent = nullptr);

    // OK: checks the Server page if it was opened, writes it into the document and closes.
    // TRUE when the sheet closed.
    bool OnOK();

    CRoutersPage* RoutersPage() const { return m_routersPage; }
    CServerPage* ServerPage() const { return m_serverPage; }
    QTabWidget* Pages() const { return m_pages; }
    QDialogButtonBox* Buttons() const { return m_buttons; }

private:
    void OnPageChanged(int index);

    CVeduZovDoc& m_doc;
    QTabWidget* m_pages;
    CRoutersPage* m_routersPage;
    CServerPage* m_serverPage;
    QDialogButtonBox* m_buttons;
    int m_currentPage = 0;
    bool m_serverPageOpened = false;
};

} // namespace lw
