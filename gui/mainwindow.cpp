/*
 * Builds the operator's window over a TForm1 model and keeps each widget in step with it both
 * ways. AddText, AddFlag and AddLines write the operator's edits into the model and copy the
 * model's change signals back, skipping writes that would change nothing. Buttons pass their
 * clicks to the model's handlers through Invoke, and ShowControlsEnabled mirrors which controls
 * the model allows. The constructor registers the window placement, the folder chooser and the
 * browser opener with the model; the destructor withdraws the placement and the folder chooser.
 */
#include "gui/mainwindow.h"

#include "gui/credentialsdialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Narrow margins and spacing: the window holds three groups in 540 pixels.
void Tighten(QLayout* layout)
{
    layout->setContentsMargins(6, 4, 6, 6);
    layout->setSpacing(4);
}

// Splits the memo into lines for the model. An empty memo gives no lines rather than one empty
// line, and "a\nb\n" gives "a" and "b", because the split's trailing empty item is dropped.
QStringList MemoLines(const QPlainTextEdit* memo)
{
    const QString text = memo->toPlainText();
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    // The break that ends the last line starts no line of its own.
    if (text.endsWith(QLatin1Char('\n')))
        lines.removeLast();
    return lines;
}

}  // namespace

TMainWindow::TMainWindow(TForm1& model, QWidget* parent) : QMainWindow(parent), FModel(model)
{
    setWindowTitle(TForm1::Caption);
    setObjectName(QStringLiteral("Form1"));

    auto* server = new QGroupBox(QStringLiteral(" Server "));
    {
        auto* grid = new QGridLayout(server);
        Tighten(grid);
        ButtonStart = AddButton(QStringLiteral("ButtonStart"), QStringLiteral("Start"));
        ButtonStop = AddButton(QStringLiteral("ButtonStop"), QStringLiteral("Stop"));
        grid->addWidget(ButtonStart, 0, 0);
        grid->addWidget(ButtonStop, 0, 1);
        grid->addWidget(new QLabel(QStringLiteral("Port:")), 1, 0);
        grid->addWidget(AddText(TForm1::EditPort), 1, 1);
        grid->addWidget(new QLabel(QStringLiteral("Interval Slide:")), 2, 0);
        grid->addWidget(AddText(TForm1::edtInterval), 2, 1);
        grid->addWidget(AddFlag(TForm1::cbResize, QStringLiteral("Resize Height:")), 3, 0);
        grid->addWidget(AddText(TForm1::edtResizeHeight), 3, 1);
        grid->addWidget(AddFlag(TForm1::cbExifRotate, QStringLiteral("Rotate by EXIF")), 4, 0, 1, 2);
        grid->addWidget(new QLabel(QStringLiteral("Effect Sec:")), 5, 0);
        grid->addWidget(AddText(TForm1::edtEffectSec), 5, 1);
        // Row 6 is empty and takes the spare height, which pushes the log flag and Open Browser to
        // the bottom of the group.
        grid->setRowStretch(6, 1);
        grid->addWidget(AddFlag(TForm1::cbLogFile, QStringLiteral("Log Activity to File")), 7, 0, 1, 2);
        auto* openBrowser = AddButton(QStringLiteral("ButtonOpenBrowser"), QStringLiteral("Open Browser"));
        grid->addWidget(openBrowser, 8, 0, 1, 2);
        connect(ButtonStart, &QPushButton::clicked, this,
                [this] { FModel.Invoke([this] { FModel.ButtonStartClick(); }); });
        connect(ButtonStop, &QPushButton::clicked, this,
                [this] { FModel.Invoke([this] { FModel.ButtonStopClick(); }); });
        connect(openBrowser, &QPushButton::clicked, this,
                [this] { FModel.Invoke([this] { FModel.ButtonOpenBrowserClick(); }); });
    }

    auto* security = new QGroupBox(QStringLiteral("Security"));
    {
        auto* column = new QVBoxLayout(security);
        Tighten(column);
        column->addWidget(AddFlag(TForm1::cbAllowdedIPs, QStringLiteral("Allowded IPs")));
        column->addWidget(AddLines(TForm1::memoAllowdedIPs), 1);
        column->addWidget(new QLabel(QStringLiteral("Server IP:")));
        column->addWidget(AddText(TForm1::edtMyIP));
        auto* login = AddButton(QStringLiteral("ButtonRemoteLogin"), QStringLiteral("Remote Login..."));
        column->addWidget(login);
        // The dialog lives on the stack and runs modally; it is gone once the lambda returns.
        connect(login, &QPushButton::clicked, this, [this] { TCredentialsDialog(FModel, this).exec(); });
    }

    auto* paths = new QGroupBox(QStringLiteral(" Path Configuration "));
    {
        auto* column = new QVBoxLayout(paths);
        Tighten(column);
        column->addWidget(AddText(TForm1::edtImagesPath));
        column->addWidget(new QLabel(QStringLiteral("Exclusion Directories:")));
        column->addWidget(AddLines(TForm1::memoExclude), 1);
        // Scan above New DB and Random: three buttons in a row would not fit the window.
        auto* scan = AddButton(QStringLiteral("Button1"), FModel.Button1Caption(),
                               {TForm1::CaptionScan, TForm1::CaptionCancelScan, TForm1::CaptionCanceling});
        column->addWidget(scan);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(4);
        connect(scan, &QPushButton::clicked, this, [this] { FModel.Invoke([this] { FModel.Button1Click(); }); });
        // The button is the connection's context, so the connection ends when the button is
        // destroyed. The caption is read from the model each time.
        connect(&FModel, &TForm1::button1CaptionChanged, scan,
                [this, scan] { scan->setText(FModel.Button1Caption()); });
        auto* newDatabase = AddButton(QStringLiteral("Button3"), QStringLiteral("New DB"));
        auto* random = AddButton(QStringLiteral("Button2"), QStringLiteral("Random"));
        buttons->addWidget(newDatabase);
        buttons->addWidget(random);
        connect(newDatabase, &QPushButton::clicked, this,
                [this] { FModel.Invoke([this] { FModel.Button3Click(); }); });
        connect(random, &QPushButton::clicked, this,
                [this] { FModel.Invoke([this] { FModel.Button2Click(); }); });
        column->addLayout(buttons);
        QLineEdit* dbFile = AddText(TForm1::edtDBFileName);
        // The operator cannot edit this field, so its textEdited connection never writes to the
        // model; the field only shows the model's value.
        dbFile->setReadOnly(true);
        column->addWidget(dbFile);
    }

    auto* central = new QWidget;
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(4, 4, 4, 2);
    row->setSpacing(4);
    // Stretch factors 3:3:4 share the spare width, giving the path group the largest part.
    row->addWidget(server, 3);
    row->addWidget(security, 3);
    row->addWidget(paths, 4);
    setCentralWidget(central);

    const int widths[TForm1::StatusPanelCount] = {200, 200, 50};
    for (int panel = 0; panel < TForm1::StatusPanelCount; ++panel) {
        auto* label = new QLabel(FModel.StatusText(panel));
        label->setFixedWidth(widths[panel]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        statusBar()->addWidget(label);
        FPanels[static_cast<std::size_t>(panel)] = label;
    }
    // The client area as the window was laid out: 540 by 359, status bar included.
    resize(540, 359);

    connect(&FModel, &TForm1::statusTextChanged, this, [this](int panel, const QString&) {
        // Read the model rather than the signal's copy: queued texts may arrive late.
        FPanels[static_cast<std::size_t>(panel)]->setText(FModel.StatusText(panel));
    });
    // Each reported error opens a modal critical box titled with the program caption; the lambda
    // returns only once it is closed.
    connect(&FModel, &TForm1::errorReported, this, [this](const QString& message) {
        QMessageBox::critical(this, TForm1::Caption, message);
    });
    connect(&FModel, &TForm1::controlsEnabledChanged, this, &TMainWindow::ShowControlsEnabled);
    // The model reads and restores this window's geometry through FPlacement, which lives as long
    // as the window; the destructor takes it back.
    FModel.SetWindowPlacement(&FPlacement);
    FModel.SetOpenUrlHandler([](const QString& address) { QDesktopServices::openUrl(QUrl(address)); });
    // A cancelled dialog returns an empty path, which becomes nullopt so the model can tell a
    // cancel from a choice.
    FModel.SetFolderChooser([this](const QString& title, const QString& start) -> std::optional<QString> {
        const QString chosen = QFileDialog::getExistingDirectory(this, title, start);
        if (chosen.isEmpty())
            return std::nullopt;
        return chosen;
    });
    // Applies the model's initial enabled state before any change signal arrives.
    ShowControlsEnabled();
}

TMainWindow::~TMainWindow()
{
    // Withdraws the callbacks that point into this window, so the model cannot reach FPlacement or
    // use this window as a dialog parent after destruction.
    FModel.SetWindowPlacement(nullptr);
    FModel.SetFolderChooser({});
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    // The model is told first; the close is then always accepted, never vetoed.
    FModel.CloseAccepted();
    event->accept();
}

QLineEdit* TMainWindow::AddText(TForm1::TTextSetting setting)
{
    auto* edit = new QLineEdit(FModel.Text(setting));
    edit->setObjectName(TForm1::SettingName(setting));
    FTexts[setting] = edit;
    // textEdited fires only for the operator's typing, not for setText, so copying the model's
    // value into the field does not write it back.
    connect(edit, &QLineEdit::textEdited, this,
            [this, setting](const QString& text) { FModel.SetText(setting, text); });
    connect(&FModel, &TForm1::textChanged, edit, [this, edit, setting](TForm1::TTextSetting changed) {
        // Changes to other settings are ignored. An equal text is not set again, since setText
        // would move the cursor while the operator types.
        if (changed == setting && edit->text() != FModel.Text(setting))
            edit->setText(FModel.Text(setting));
    });
    return edit;
}

QCheckBox* TMainWindow::AddFlag(TForm1::TFlagSetting setting, const QString& caption)
{
    auto* box = new QCheckBox(caption);
    box->setObjectName(TForm1::SettingName(setting));
    box->setChecked(FModel.Flag(setting));
    FFlags[setting] = box;
    // toggled also fires for setChecked, but only on a real change. The echo from flagChanged
    // therefore stops after one round, once the box already matches the model.
    connect(box, &QCheckBox::toggled, this,
            [this, setting](bool checked) { FModel.SetFlag(setting, checked); });
    connect(&FModel, &TForm1::flagChanged, box, [this, box, setting](TForm1::TFlagSetting changed) {
        if (changed == setting)
            box->setChecked(FModel.Flag(setting));
    });
    return box;
}

QPlainTextEdit* TMainWindow::AddLines(TForm1::TLinesSetting setting)
{
    auto* memo = new QPlainTextEdit(FModel.Lines(setting).join(QLatin1Char('\n')));
    memo->setObjectName(TForm1::SettingName(setting));
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    FLines[setting] = memo;
    // textChanged also fires for setPlainText. The comparison below keeps the model's own change
    // from rewriting the memo, and after a rewrite MemoLines matches the model, so the write-back
    // repeats the same lines.
    connect(memo, &QPlainTextEdit::textChanged, this,
            [this, memo, setting] { FModel.SetLines(setting, MemoLines(memo)); });
    connect(&FModel, &TForm1::linesChanged, memo, [this, memo, setting](TForm1::TLinesSetting changed) {
        if (changed == setting && MemoLines(memo) != FModel.Lines(setting))
            memo->setPlainText(FModel.Lines(setting).join(QLatin1Char('\n')));
    });
    return memo;
}

QPushButton* TMainWindow::AddButton(const QString& name, const QString& caption, const QStringList& captions)
{
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    // As wide as its longest caption needs, not the style's usual 80 pixels, so that
    // the three groups fit the window.
    int widest = 0;
    // Measures every caption the button may show, or just the given one. Example: captions 30, 70
    // and 64 pixels wide give a minimum width of 86 with the 16-pixel padding.
    for (const QString& text : captions.isEmpty() ? QStringList{caption} : captions)
        widest = std::max(widest, button->fontMetrics().horizontalAdvance(text));
    button->setMinimumWidth(widest + 16);
    return button;
}

void TMainWindow::ShowControlsEnabled()
{
    // Only Start, Stop and the port field follow the model's enabled state; other controls stay
    // enabled.
    ButtonStart->setEnabled(FModel.ButtonStartEnabled());
    ButtonStop->setEnabled(FModel.ButtonStopEnabled());
    FTexts[TForm1::EditPort]->setEnabled(FModel.EditPortEnabled());
}
