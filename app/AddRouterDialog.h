// "Add Router": the name, type and two addresses of a new web-by-mail robot. OK checks the name,
// then the addresses, then the type, reports the first missing one and keeps the dialog open.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;

namespace lw {

class CMessageSink;

class CAddRouterDlg : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MaxNameLength = 10;

    explicit CAddRouterDlg(CMessageSink& messages, QWidget* parent = nullptr);

    // The validated, trimmed input; meaningful once the dialog was accepted.
    const QString& Name() const { return m_name; }
    const QString& Type() const { return m_type; }
    const QString& Address() const { return m_address; }
    const QString& ReturnAddress() const { return m_returnAddress; }

    QLineEdit* NameEdit() const { return m_nameEdit; }
    QComboBox* TypeList() const { return m_typeList; }
    QLineEdit* AddressEdit() const { return m_addressEdit; }
    QLineEdit* ReturnAddressEdit() const { return m_returnAddressEdit; }

    // The OK button: accepts the dialog when every check passes. TRUE when accepted.
    bool OnOK();

private:
    void Refuse(const std::string& text, QWidget* focus);

    CMessageSink& m_messages;
    QLineEdit* m_nameEdit;
    QComboBox* m_typeList;
    QLineEdit* m_addressEdit;
    QLineEdit* m_returnAddressEdit;
    QString m_name;
    QString m_returnAddress;
    QString m_address;
    QString m_type;
};

} // namespace lw
