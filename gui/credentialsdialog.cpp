/*
 * Edits the model's remote login: the user field starts from the stored user and the password
 * field starts empty. OK writes both back before closing.
 */
#include "gui/credentialsdialog.h"

#include "app/form1.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

TCredentialsDialog::TCredentialsDialog(TForm1& model, QWidget* parent) : QDialog(parent), FModel(model)
{
    setWindowTitle(QStringLiteral("Remote Login"));
    auto* form = new QFormLayout(this);
    FUser = new QLineEdit(model.RemoteUser());
    FPassword = new QLineEdit;
    FPassword->setEchoMode(QLineEdit::Password);
    // The hint shows only when there is a password to keep.
    FPassword->setPlaceholderText(model.RemotePassword().isEmpty() ? QString() : QStringLiteral("(unchanged)"));
    form->addRow(QStringLiteral("User:"), FUser);
    form->addRow(QStringLiteral("Password:"), FPassword);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &TCredentialsDialog::Accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TCredentialsDialog::Accept()
{
    // An empty field keeps a stored password and changes only the user. Otherwise both go through
    // Invoke, even when both are empty.
    if (FPassword->text().isEmpty() && !FModel.RemotePassword().isEmpty())
        FModel.SetRemoteUser(FUser->text());
    else
        FModel.Invoke([this] { FModel.SetRemoteCredentials(FUser->text(), FPassword->text()); });
    accept();
}
