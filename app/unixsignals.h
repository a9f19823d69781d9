#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a Qt signal on the main thread, so that they close the
// program the way the operator's close does.
class TUnixSignals : public QObject {
    Q_OBJECT

public:
    explicit TUnixSignals(QObject* parent = nullptr);
    ~TUnixSignals() override;

signals:
    void terminationRequested();

private:
    QSocketNotifier* FNotifier = nullptr;
};
