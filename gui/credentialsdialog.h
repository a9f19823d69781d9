#pragma once

#include <QDialog>

class QLineEdit;
class TForm1;

// Sets the user and password that the remote-method service accepts. The stored
// password is never shown; leaving the field empty keeps it.
class TCredentialsDialog : public QDialog {
    Q_OBJECT

public:
    TCredentialsDialog(TForm1& model, QWidget* parent = nullptr);

private:
    void Accept();

    TForm1& FModel;
    QLineEdit* FUser = nullptr;
    QLineEdit* FPassword = nullptr;
};
