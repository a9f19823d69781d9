#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QSocketNotifier;
class TForm1;

// The front-end for machines without a display: status texts on standard output,
// error reports on standard error, one command a line from standard input. Commands
// arrive through the event loop, so during a scan they run at its next pump, as a
// click in the window would.
class TConsoleFrontEnd : public QObject {
    Q_OBJECT

public:
    explicit TConsoleFrontEnd(TForm1& model, int inputFd = 0, QObject* parent = nullptr);
    ~TConsoleFrontEnd() override;

    // Starts reading commands; until then start-up's own pumps see no input.
    void Listen();
    // Runs one command line (also used for lines read from the input).
    void Execute(const QString& line);
    // The line after start-up: the program, where to watch the show, and "type help".
    void Announce();

signals:
    void quitRequested();

private:
    void ReadInput();
    std::optional<QString> NextLine(bool echo = true);
    std::optional<QString> ChooseFolder(const QString& title, const QString& start);
    void Show();
    void Help();
    void Set(const QString& arguments);
    bool RunOperation(const QString& command, const QString& arguments);
    void StartLines(const QString& name);
    void CollectLine(const QString& line);
    void Credentials(const QString& user);
    void Fail(const QString& message);
    QString AddressText() const;
    static QString AddressText(const QStringList& addresses);
    void Progress(const QString& line);
    // Ends a progress line left open on the terminal: the line break to print first.
    QString EndProgress();

    TForm1& FModel;
    int FInput;
    QSocketNotifier* FNotifier = nullptr;
    QByteArray FPending;
    bool FAtEnd = false;
    // A "lines NAME" block being collected until its "." line.
    std::optional<int> FCollecting;
    QStringList FCollected;
    const bool FTerminal;
    bool FProgressShown = false;
    QElapsedTimer FProgressClock;
};
