#pragma once

#include "app/form1.h"
#include "gui/windowplacement.h"

#include <QMainWindow>

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The operator's window: shows and edits the model's settings, runs its operations,
// shows its status texts and reports its errors. Holds no state of its own.
class TMainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainWindow(TForm1& model, QWidget* parent = nullptr);
    ~TMainWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLineEdit* AddText(TForm1::TTextSetting setting);
    QCheckBox* AddFlag(TForm1::TFlagSetting setting, const QString& caption);
    QPlainTextEdit* AddLines(TForm1::TLinesSetting setting);
    // `captions`: every caption the button may show (its first one when empty).
    QPushButton* AddButton(const QString& name, const QString& caption, const QStringList& captions = {});
    void ShowControlsEnabled();

    TForm1& FModel;
    TQtWindowPlacement FPlacement{*this};
    std::array<QLineEdit*, TForm1::TextSettingCount> FTexts{};
    std::array<QCheckBox*, TForm1::FlagSettingCount> FFlags{};
    std::array<QPlainTextEdit*, TForm1::LinesSettingCount> FLines{};
    std::array<QLabel*, TForm1::StatusPanelCount> FPanels{};
    QPushButton* ButtonStart = nullptr;
    QPushButton* ButtonStop = nullptr;
};
